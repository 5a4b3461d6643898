"""Collaborators that change their own answer while the C++ code is reading it.

Every module reads its collaborators (the uploader, `time`, a data source, ...) from its own
attributes at each call, so what they return is Python code: reading one of their answers
(`resp.status_code`, an `__index__`) may run code that empties or refills the very container the
C++ code took it from. Each case runs in a child interpreter, a few hundred times so that freed
memory gets reused, and must end in a normal exit or a Python exception: never a signal.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from tests.fakes.storage import FakeStorage

RUNS = 300


def run_child(prelude, body, cwd, env=None):
    """Runs `prelude` then `body` in a child interpreter; returns what it reported on its last
    '@@' line."""
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(body)], cwd=str(cwd),
                          env=dict(os.environ, PYTHONIOENCODING="utf-8", **(env or {})),
                          capture_output=True, text=True, encoding="utf-8", timeout=300)
    # A negative code is the signal that ended the child (SIGSEGV, SIGFPE, SIGABRT, ...).
    assert done.returncode >= 0, "child ended by signal %d\n%s" % (-done.returncode, done.stderr[-3000:])
    assert done.returncode == 0, done.stderr[-3000:]
    reports = [line[2:] for line in done.stdout.splitlines() if line.startswith("@@")]
    assert reports, done.stdout[-3000:]
    return json.loads(reports[-1])


# The shared resumable upload: the (ret, resp) pair of every resume --------------------------

# An uploader whose answers are list pairs; reading `status_code` changes the pair it came in.
UPLOADER = r'''
import contextlib, io, json
import tavro.ruk as ruk

class Reply:
    def __init__(self, pair, status, change):
        self.pair, self.status, self.change = pair, status, change
    @property
    def status_code(self):
        pair, self.pair = self.pair, None
        if self.change == "emptied":
            pair.clear()
        else:
            pair[:] = ["other", "other"]
        return self.status
    def __repr__(self):
        return "Reply(%r)" % (self.status,)

class Uploader:
    change = None
    def __init__(self, public_key, private_key):
        self.resumes = 0
    def answer(self, status):
        pair = ["ret%d" % self.resumes]
        pair.append(Reply(pair, status, Uploader.change))
        return pair
    def uploadfile(self, bucket, key, path):
        return self.answer(-1)
    def resumeuploadfile(self):
        self.resumes += 1
        return self.answer(200 if self.resumes == 3 else -1)

class Clock:
    @staticmethod
    def sleep(seconds):
        pass

ruk.MultipartUploadUFile = Uploader
ruk.time = Clock
'''

RESUMES_SHOWN = ["('ret1', Reply(-1))", "('ret2', Reply(-1))", "('ret3', Reply(200))"]


@pytest.mark.parametrize("change", ["emptied", "refilled"])
@pytest.mark.parametrize("call, shown", [
    # The two callers that show every resume's pair.
    ('ruk.update_file("a.zip", "d1")', ["('a.zip', '文件大小:', '0.0KB')", "文件上传中,请稍等...."]
     + RESUMES_SHOWN + ["('文件:', 'a.zip', '上传成功！', '文件大小:', '0.0KB')"]),
    ('ruk.upload_dataset("a.zip", "d1")', ["('a.zip', '文件大小:', '0.0KB')", "文件上传中,请稍等...."]
     + RESUMES_SHOWN + ["('文件:', 'd1/train.zip', '上传成功！', '文件大小:', '0.0KB')",
                        "在app.json或者代码中加入数据集id即可访问"]),
    # The same loop without a callback.
    ('ruk.upload_model("a.zip", True)', None),
])
def test_resumed_pair_changed_by_its_status_code(server, home, work, change, call, shown):
    storage = FakeStorage(server)
    storage.user_space({"code": 200, "message": "ok",
                        "data": {"file_name": "space/a.zip", "remaining_size": 10 ** 9}})
    (home / ".tavro_tavro").write_text("token-1")
    (work / "a.zip").write_bytes(b"z")
    result = run_child(UPLOADER, """
        Uploader.change = %r
        outputs = set()
        for n in range(%d):
            shown = io.StringIO()
            with contextlib.redirect_stdout(shown):
                %s
            outputs.add(shown.getvalue())
        print("@@" + json.dumps(sorted(outputs)))
    """ % (change, RUNS, call), work, env={"TAVRO_DOMAIN": server.url})
    # Every run showed the same lines: each resume's own pair, as it was answered.
    assert len(result) == 1
    lines = result[0].splitlines()
    if shown is not None:
        assert lines == shown
    else:
        assert any(line.startswith("('文件:', 'a.zip', '上传成功！'") for line in lines)


# The augmenting iterator: the row picked by its counter ---------------------------------------

IMAGES = r'''
import json
from PIL import Image
from tavro.image import ImageDataGenerator

Image.new("RGB", (4, 4), (10, 20, 30)).save("c.png")
with open("train.csv", "w") as f:
    f.write("path\na.png\nb.png\nc.png\n")

class Source:
    def get_t(self):
        return "train.csv"
    def reload(self):
        pass

def iterator(rows, k):
    it = ImageDataGenerator(source=Source()).flow_from_dataframe(target_size=(4, 4), seed=1)
    it.rows = rows
    it.columns = ["path"]
    it.x_col = "path"
    it.k = k(it) if callable(k) else k
    return it

def outcomes(rows, k, runs):
    """What `next()` of a fresh iterator ends in, over `runs` runs: "returned" or the error."""
    seen = set()
    for n in range(runs):
        try:
            iterator(rows(), k).next()
            seen.add("returned")
        except Exception as e:
            seen.add("%s: %s" % (type(e).__name__, e))
    return sorted(seen)

class EmptiesRows:
    """A counter whose conversion to an index empties the rows it indexes."""
    def __init__(self, it):
        self.it = it
    def __index__(self):
        self.it.rows.clear()
        return 1
'''


def test_counter_that_empties_the_rows_it_picks_from(work):
    result = run_child(IMAGES, """
        errors = outcomes(lambda: [{"path": "c.png"} for _ in range(3)], EmptiesRows, %d)
        print("@@" + json.dumps(errors))
    """ % RUNS, work)
    assert result == ["ValueError: the training table has no rows to augment"]


def test_negative_counter_picks_as_python_indexes(work):
    # rows[k % len(rows)] with Python's modulo: -1 picks the last row, the only image present.
    result = run_child(IMAGES, """
        shapes = set()
        for n in range(3):
            it = iterator([{"path": "a.png"}, {"path": "b.png"}, {"path": "c.png"}], -1 - 3 * n)
            shapes.add(tuple(it.next().shape))
        print("@@" + json.dumps(sorted(shapes)))
    """, work)
    assert result == [[1, 4, 4, 3]]
    assert (work / "train.csv").read_text().splitlines()[4:] == ["c_aug-1.png", "c_aug-4.png", "c_aug-7.png"]


@pytest.mark.parametrize("replaced, answer", [
    ("size", (4,)),            # an image whose size is no pair
    ("size", 5),
    ("splitext", ("c",)),      # a path split that is no pair
    ("splitext", 5),
    ("splitext", (1, 2)),      # a pair of no texts
])
def test_pairs_from_collaborators_are_unpacked_as_python_does(work, replaced, answer):
    result = run_child(IMAGES, """
        import os.path
        from PIL import Image
        answer = %r
        real_open, real_split = Image.open, os.path.splitext

        class Odd:
            # An image whose size (and that of every image made from it) is `answer`.
            def __init__(self, image):
                self.image = image
            def __getattr__(self, name):
                if name == "size":
                    return answer
                value = getattr(self.image, name)
                if not callable(value):
                    return value
                def call(*args, **kwargs):
                    made = value(*args, **kwargs)
                    return Odd(made) if isinstance(made, Image.Image) else made
                return call

        def odd_split(path):
            return answer

        def opening(*args, **kwargs):
            os.path.splitext = real_split      # Pillow's own use of it stays sound
            try:
                image = real_open(*args, **kwargs)
            finally:
                os.path.splitext = odd_split if %r == "splitext" else real_split
            return Odd(image) if %r == "size" else image

        Image.open = opening
        if %r == "splitext":
            os.path.splitext = odd_split
        errors = outcomes(lambda: [{"path": "c.png"}], 0, %d)
        print("@@" + json.dumps(errors))
    """ % (answer, replaced, replaced, replaced, RUNS // 10), work)
    assert len(result) == 1 and result[0].split(":")[0] in ("TypeError", "ValueError"), result
