// Keeping secrets (access tokens, passwords, keys) out of error messages and out of the reprs
// that `help()`, pydoc and `repr(vars(module))` show.
//
// Two kinds of secret: `secrets` (passwords, tokens, keys) are masked wherever they stand, also
// inside a longer word; `names` (a user name) only where they stand whole, not inside a longer
// run of letters, digits, "_", "-" or ".", so that a short name leaves the rest of a message
// readable. Any spelling of either that decodes to it is masked (see `redact`). A value that is
// None or whose text is empty hides nothing; bytes are read as their text too (UTF-8).
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace tavro::common {

namespace nb = nanobind;

// `value` as a secret text: an instance of `tavro.secret`, the `str` subclass every module of the
// package shares (one type per interpreter), whose repr is '***'. Everything else is the text's
// own: `str()`, comparison and hashing, `+`, `%s`, `format` and f-strings (which give plain
// texts), `len`, `.encode()`, `isinstance(value, str)`. A copy is the value itself; a pickle
// holds the plain text. A value that is no text, or already a secret, comes back as it is.
nb::object secret(nb::handle value);

// `text` with every stretch that is a spelling of a non-empty secret replaced by "***" (those
// that overlap as one), the rest as it was; a name's only where it stands whole. A stretch is
// a spelling of a secret when decoding it gives the secret. Decoding takes these, mixed and
// nested three deep, under the page's own HTML references or percent-escapes (an answer that
// echoes a request shows a JSON body escaped again in a JSON text, inside a repr, and a page
// may HTML-escape that):
//   - HTML character references: named (Python's `html.entities.html5`, read once per
//     process and library; in another case too where that names one character only),
//     decimal and hex with any number of digits, in any case, with or without the ";"; a
//     number is read as its code point and as HTML5 reads it (0x80-0x9F through
//     Windows-1252; 0, surrogates and numbers beyond U+10FFFF as U+FFFD; the code points
//     html.unescape drops as nothing);
//   - "+" and `&nbsp;` for a space;
//   - JSON, JavaScript and Python string escapes: \uXXXX in any case (a surrogate pair as one
//     character), \u{X...} (any number of leading zeros), \UXXXXXXXX, \xXX, \" \\ \/ \' and
//     \n \r \t \b \f \v;
//   - percent-escapes in any case, the bytes read as UTF-8.
// The secret is found as given, in either Unicode normal form (NFC, NFD), and as its UTF-8
// bytes read as Latin-1 (a UTF-8 page sent without its charset). A masked stretch takes whole
// every escape it overlaps as the page reads its own escapes (each read once, the longest
// first, as html.unescape, JSON and percent-decoding read them, as deep as above): it never
// leaves a ";", the rest of a reference or an escaping backslash behind. A name stands whole
// only where that reading gives it, and the characters it reads before and after it are no
// letter, digit, "_", "-" or "." (so `%3Dbob%26` masks "bob", and `bo&#98;by` or the "e" of
// `&#x2e;` stay as written). References read as nothing count only between two characters of
// a secret (up to 64 places in a row), not inside another escape.
//
// The search keeps its memory within 12 bytes a character of the text (beyond 4 MiB) and reads
// at most 64 characters for each of it (beyond a million): a text whose escapes would make it
// spend more (escapes nested in the digits of a long numeric reference, say) is withheld whole,
// as "[<what> of <N> bytes was withheld: too costly to search for secrets]", N its size in
// UTF-8; nothing of it is shown. A page as a service writes one stays far below both.
nb::object redact(nb::handle text, const std::vector<nb::object> &secrets,
                  const std::vector<nb::object> &names = {}, const char *what = "a message");

// A copy of a decoded JSON answer (dicts, lists and tuples, at any depth) in which every text,
// keys included, is redacted; other values are kept as they are. Only the copy's own containers
// are read after the first step, so code run by the answer's keys cannot change what is read.
nb::object redact_all(nb::handle value, const std::vector<nb::object> &secrets,
                      const std::vector<nb::object> &names = {},
                      const char *what = "a message");

// Whether a secret shows in `exc`, or in an exception it was raised from: in its message, in
// the repr of its arguments, in the text of an argument itself (a text, bytes, or one held in a
// tuple, list or dict: a repr escapes characters such as U+2028 and would hide it), or in one
// of its attributes (its `__dict__`, and those the built-in classes keep outside it, such as a
// UnicodeError's `object` or an OSError's `filename`). A text too costly to search (see
// `redact`) counts as showing one.
bool shows_secret(nb::handle exc, const std::vector<nb::object> &secrets,
                  const std::vector<nb::object> &names = {});

// Raises an exception of the class of `exc` whose arguments are redacted (each text becomes its
// redacted text, bytes their redacted bytes; numbers and None that show no secret stay, so that
// OSError or UnicodeEncodeError can be made again; any other argument becomes its redacted
// text), with no traceback and no chained cause or context, so neither the original error, a
// request or reply that holds the secret, nor a frame whose locals hold one travels with it. A
// class that cannot be rebuilt from its arguments (or whose rebuilt error still shows a secret)
// becomes requests.RequestException with the redacted message. Call it outside any `catch`
// block.
[[noreturn]] void raise_redacted(nb::handle exc, const std::vector<nb::object> &secrets,
                                 const std::vector<nb::object> &names = {});

// Raises `exc` again cut from where it was raised, for an error that left code whose frames
// hold a secret in their locals (an HTTP client sending a token): an Exception as
// `raise_redacted` makes it; any other BaseException (KeyboardInterrupt, SystemExit, a
// greenlet's exit, gevent's Timeout: callers match these by identity) as itself, with its
// traceback, cause and context dropped, unless it shows a secret (then it is rebuilt too).
// Call it outside any `catch` block.
[[noreturn]] void raise_detached(nb::handle exc, const std::vector<nb::object> &secrets,
                                 const std::vector<nb::object> &names = {});

}  // namespace tavro::common
