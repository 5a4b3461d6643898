// What the training-submission module and the storage module share when they talk to the
// platform and to the object store: the platform's form post, the size text of their messages,
// the check of object names that come from users or replies, the fetch of one stored object into
// a local file, and the bounded resumable upload.
//
// Every collaborator (`requests`, `filemanager`, `time`, the uploader) is handed in or looked up
// by the caller at call time, so a module attribute that a caller or test replaced is obeyed.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace tavro::common {

namespace nb = nanobind;

// `requests.post(domain + router, data=post_data)` decoded as JSON. `requests` is the HTTP module
// to use (the calling module's own attribute, read by the caller at this call). The form carries
// the fields in the mapping's order, each value in its text form ("True"/"False" for truth values),
// fields whose value is None left out. The HTTP status is not looked at and no time limit is set.
// The body is decoded with the charset the reply declares, else UTF-8, and parsed with
// `json.loads`: a body that is not JSON raises the decoder's error (a ValueError). Connection and
// certificate failures raise the HTTP module's errors.
nb::object do_post(nb::handle requests, nb::handle domain, nb::handle router, nb::handle post_data);

// Size text of a byte count: float(bytes) / 1024 in KB, or MB, or GB (the unit chosen before
// rounding), rounded to two decimals and written as Python writes a float, unit appended:
// 0 -> "0.0KB", 1048575 -> "1024.0KB", 1048576 -> "1.0MB", 1099511627776 -> "1024.0GB".
// A value float() refuses raises its TypeError/ValueError.
nb::object format_size(nb::handle bytes);

// Refuses a stored-object name (from a user or from a reply) that could leave the folder it is
// written under: raises ValueError when the name, with "\" read as "/", is absolute (leading "/"
// or a drive such as "C:") or has a path part "..". Names such as "v1..2.tar.gz" pass. A name that
// is not text raises TypeError.
void check_object_name(nb::handle name);

// Refuses an object name, or a part of one, that comes from the caller and that the storage SDK
// cannot send: the SDK puts the key into the request address and into the signed text without
// encoding it, so a "%" is decoded on the way, a "#" cuts the address and a "?" starts its query,
// and the service refuses the request; and the HTTP client drops "." and ".." path segments from
// the address (`a/./b` becomes `a/b`, `a/../b` becomes `b`), so the service would read another
// key than the one signed. Raises ValueError naming the first such character, else the first
// "." or ".." segment ("/"-separated; with `backslash_separates`, "\" counts as "/" too, for a
// part that is cleaned up that way before use). Empty segments ("a//b") pass: the transport
// keeps them. A path object is checked as its text; any other value that is not text is left for
// the caller's own use of it to refuse.
void check_object_key(nb::handle name, bool backslash_separates = false);

// `check_object_key` of the base name of the local path `path` (a text or a path object; anything
// else is left to the caller), for keys built from a file's name.
void check_base_name_key(nb::handle path);

// `config.set_default(downloadsuffix=suffix, open_ssl=config.get_default("open_ssl"))` on the
// storage SDK's `config` module: its `set_default` sets `open_ssl` to its argument (False when not
// given) on every call, so the setting found is handed back and a user's choice of HTTPS stays.
// Both are read from `config` at this call.
void set_download_suffix(nb::handle config, nb::handle suffix);

// Fetches `key` of `bucket` into the file `target`:
// `filemanager.FileManager(public_key, private_key).download_file(bucket, key, tmp)`, where `tmp`
// is a new temporary file in the folder of `target` (which must exist). On status 200 the temporary
// file is renamed onto `target`; on any other status, or when the fetch raises, it is removed, so
// a failed transfer never leaves a file at `target`. Returns `resp.status_code` of the returned
// pair (`ret`, `resp`); a result that is not a pair of two raises the interpreter's unpacking
// error.
nb::object fetch_object(nb::handle filemanager, nb::handle public_key, nb::handle private_key,
                        nb::handle bucket, nb::handle key, nb::handle target);

// Called after every resume with the two items of the pair that `resumeuploadfile()` returned,
// as they were unpacked before `resp.status_code` was read (the pair itself is not read again).
using ResumeCallback = std::function<void(nb::handle ret, nb::handle resp)>;

// Longest run of resumes of one upload.
inline constexpr int max_resumes = 10;

// The bounded resumable upload: `uploader.uploadfile(bucket, key, local_path)`, then, while
// `resp.status_code` equals -1, up to `max_resumes` times `time.sleep(1)` and
// `uploader.resumeuploadfile()` (with `on_resume(ret, resp)` after each resume). `time_owner` is
// the calling module's name: its attribute `time` is read at each pause. Returns the last
// `resp.status_code` (200 when the file is stored, -1 when it is still interrupted after the last
// resume, any other value when it failed).
nb::object resumable_upload(nb::handle uploader, nb::handle bucket, nb::handle key,
                            nb::handle local_path, const char *time_owner,
                            const ResumeCallback &on_resume = {});

}  // namespace tavro::common
