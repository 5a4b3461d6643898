"""Child process for the login window tests: runs show_code under a virtual screen.

    python wux_window_child.py MODE DOMAIN GOOS MARKERS [core]

With "core", tavro.core is loaded first (from the project in the current folder), as a training
script does: the process is patched for gevent, and the polling thread runs in it.

MODE "confirm": leaves the window alone; the test's fake platform confirms the scan once
MARKERS/ready exists. MODE "close": the user closes the window by hand once it has been
inspected. Writes MARKERS/report.json (what the window showed) and MARKERS/gone once
show_code has returned.
"""

import json
import os
import sys
import threading
import time
import tkinter
import uuid

if sys.argv[5:] == ["core"]:
    import tavro.core  # noqa: F401

from tavro.utils import dapo, wux

mode, domain, goos, markers = sys.argv[1:5]
wux.DOMAIN = domain
wux.GOOS = goos
uuid.getnode = lambda: 0xA1B2C3D4E5F6  # the test names the login file from this node

real_sleep = time.sleep
time.sleep = lambda seconds: real_sleep(min(seconds, 0.1))

# The QR image file, where the login flow writes it.
picture_path = wux.join(wux.get_home_path(), "." + wux.genearteMD5(wux.get_mac() + domain)) + ".png"
dapo.make_qr_code("https://ex.invalid/s", picture_path)  # fits version 2: 216 pixels

monkey = sys.modules.get("gevent.monkey")
report = {"threads": [], "patched": bool(monkey and monkey.is_module_patched("socket"))}
loop = {"running": False}

real_start = threading.Thread.start


def start(self):
    report["threads"].append({"target": self._target.__name__, "daemon": self.daemon,
                              "loop_running": loop["running"]})
    real_start(self)


threading.Thread.start = start

real_mainloop = tkinter.Misc.mainloop


def inspect(window):
    window.update_idletasks()
    (label,) = window.winfo_children()
    image = label.cget("image")
    report.update({
        "title": window.title(),
        "geometry": window.wm_geometry(),
        "place": {k: label.place_info()[k] for k in ("x", "y", "width", "height")},
        "label_at": [label.winfo_x(), label.winfo_y()],
        "image": [int(window.tk.call("image", "width", image)),
                  int(window.tk.call("image", "height", image))],
    })
    with open(os.path.join(markers, "report.json"), "w") as f:
        json.dump(report, f)
    if mode == "close":
        window.destroy()  # what the window manager's close button does
    else:
        open(os.path.join(markers, "ready"), "w").close()


def mainloop(self, n=0):
    loop["running"] = True
    self.after(200, inspect, self)
    return real_mainloop(self, n)


tkinter.Misc.mainloop = mainloop

result = wux.show_code({"ticket": "T-1", "url": "https://example.invalid/scan?id=7"})
open(os.path.join(markers, "gone"), "w").close()
print("returned", type(result).__name__, flush=True)
