#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>

#include <algorithm>

namespace tavro::common {

using namespace nb::literals;

namespace {

// Attributes that built-in exception classes keep outside `__dict__` and outside `args` (or
// beside them): UnicodeError, OSError, SyntaxError, ImportError, NameError, AttributeError,
// StopIteration, SystemExit.
constexpr const char *kAttributes[] = {"object", "reason",  "filename", "filename2", "strerror",
                                       "text",   "msg",     "name",     "path",      "obj",
                                       "value",  "code"};

// How deep containers held by an error are searched.
constexpr int kSearchDepth = 8;

// `value`'s str(), or a stand-in when its str() fails.
nb::object text_of(nb::handle value) {
    nb::object text;
    auto failed = capture([&] { text = nb::str(value); });
    if (failed)
        return add(add(nb::str("<unprintable "), nb::str(Py_TYPE(value.ptr())->tp_name)),
                   nb::str(" object>"));
    return text;
}

// The texts of one secret: its str() and, for bytes, their UTF-8 reading; empty ones hide nothing.
void add_texts(std::vector<nb::object> &out, nb::handle secret) {
    if (!secret.is_valid() || secret.is_none())
        return;
    out.push_back(nb::str(secret));
    if (PyBytes_Check(secret.ptr())) {
        PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(secret.ptr()),
                                              PyBytes_GET_SIZE(secret.ptr()), "replace");
        if (!text)
            throw nb::python_error();
        out.push_back(nb::steal(text));
    }
}

// Whether escaping may change `text`: it holds a quote, a backslash, "<", ">", "&", a control
// character or one beyond ASCII. Any other text reads the same in JSON, a repr and HTML.
bool escapable(nb::handle text) {
    nb::object search = nb::module_::import_("re").attr("search");
    return !search(R"([^\x20-\x7e]|["'\\<>&])", text).is_none();
}

// The distinct spellings gathered so far, in the order found.
class Spellings {
  public:
    explicit Spellings(nb::handle first) { add(nb::borrow(first)); }

    // Adds what `make` gives; a spelling that cannot be made (a lone surrogate) adds nothing.
    template <typename Make>
    void add_made(Make make) {
        nb::object made;
        auto failed = capture([&] { made = make(); });
        if (failed && !matches(*failed, PyExc_Exception))
            throw std::move(*failed);  // an interrupt is no spelling that failed
        if (!failed && made.is_valid() && PyUnicode_Check(made.ptr()))
            add(made);
    }

    const std::vector<nb::object> &forms() const { return forms_; }

  private:
    void add(nb::object form) {
        if (PySet_Contains(seen_.ptr(), form.ptr()) == 1)
            return;
        if (PySet_Add(seen_.ptr(), form.ptr()) != 0)
            throw nb::python_error();
        forms_.push_back(std::move(form));
    }

    nb::object seen_ = checked(PySet_New(nullptr));
    std::vector<nb::object> forms_;
};

// `text` without its first `head` and last `tail` characters.
nb::object inner(nb::handle text, Py_ssize_t head, Py_ssize_t tail) {
    return checked(PyUnicode_Substring(text.ptr(), head, PyUnicode_GET_LENGTH(text.ptr()) - tail));
}

// Every spelling of `secret` that a URL or a message may carry: as written; percent-encoded
// with and without "/" kept, the "+" form and requests' requoting; and the spellings that an
// answer echoing a request shows: JSON-escaped once or twice (ASCII-only or not, as a JSON
// body and a JSON text of it are written), inside a repr (quotes escaped or not), and any of
// those HTML-escaped (quotes as named or numbered entities, or left as they are).
std::vector<nb::object> spellings(nb::handle secret) {
    nb::object parse = nb::module_::import_("urllib.parse");
    Spellings found(secret);
    found.add_made([&] { return nb::object(parse.attr("quote")(secret, "safe"_a = "")); });
    found.add_made([&] { return nb::object(parse.attr("quote")(secret)); });
    found.add_made([&] { return nb::object(parse.attr("quote_plus")(secret)); });
    found.add_made([&] {
        return nb::object(nb::module_::import_("requests.utils").attr("requote_uri")(secret));
    });
    if (!escapable(secret))
        return found.forms();

    nb::object dumps = nb::module_::import_("json").attr("dumps");
    Spellings escaped(secret);
    for (int layer = 0; layer < 2; ++layer) {
        std::vector<nb::object> outer = escaped.forms();
        for (const nb::object &form : outer)
            for (bool ascii : {true, false})
                escaped.add_made(
                    [&] { return inner(dumps(form, "ensure_ascii"_a = ascii), 1, 1); });
    }
    // A repr quotes with "'" and escapes it, unless the text holds a "'" and no '"': both
    // forms, whichever the whole text around the secret asks for.
    std::vector<nb::object> quoted = escaped.forms();
    for (const nb::object &form : quoted) {
        escaped.add_made([&] { return inner(nb::repr(form), 1, 1); });
        escaped.add_made([&] { return inner(nb::repr(add(form, nb::str("\"'"))), 1, 4); });
    }
    nb::object escape = nb::module_::import_("html").attr("escape");
    for (const nb::object &form : escaped.forms()) {
        found.add_made([&] { return form; });
        if (!escapable(form))
            continue;
        nb::object plain = escape(form, "quote"_a = false);
        nb::object named = escape(form);
        nb::object numbered = named.attr("replace")("&#x27;", "&#39;");
        found.add_made([&] { return plain; });
        found.add_made([&] { return named; });
        found.add_made([&] { return numbered; });
        found.add_made([&] { return nb::object(numbered.attr("replace")("&quot;", "&#34;")); });
        found.add_made([&] { return nb::object(plain.attr("replace")("\"", "&quot;")); });
    }
    return found.forms();
}

// The spellings of a set of secrets, longest first, each masked anywhere or only where it
// stands whole (a compiled pattern).
class Hider {
  public:
    Hider(const std::vector<nb::object> &secrets, const std::vector<nb::object> &names) {
        take(secrets, false);
        take(names, true);
        std::stable_sort(forms_.begin(), forms_.end(), [](const Form &a, const Form &b) {
            return nb::len(a.text) > nb::len(b.text);
        });
    }

    bool empty() const { return forms_.empty(); }

    // Whether a secret stands in the text `text`.
    bool shows(nb::handle text) const {
        for (const Form &form : forms_) {
            if (form.pattern.is_valid() ? !form.pattern.attr("search")(text).is_none()
                                        : contains(text, form.text))
                return true;
        }
        return false;
    }

    // The text `text` with every secret replaced by "***".
    nb::object hide(nb::handle text) const {
        nb::object out = nb::borrow(text);
        for (const Form &form : forms_) {
            if (form.pattern.is_valid())
                out = form.pattern.attr("sub")("***", out);
            else
                out = out.attr("replace")(form.text, "***");
        }
        return out;
    }

  private:
    struct Form {
        nb::object text, pattern;  // pattern: only for a name, which is masked where whole
    };

    void take(const std::vector<nb::object> &secrets, bool whole) {
        nb::object re = nb::module_::import_("re");
        for (const nb::object &secret : secrets) {
            std::vector<nb::object> texts;
            add_texts(texts, secret);
            for (const nb::object &text : texts) {
                if (!nb::len(text))
                    continue;
                for (nb::object &form : spellings(text)) {
                    if (!nb::len(form))
                        continue;
                    nb::object pattern;
                    if (whole) {
                        // Not inside a longer run of letters, digits, "_", "-" or ".".
                        nb::object escaped = re.attr("escape")(form);
                        nb::object source = tavro::common::add(
                            tavro::common::add(nb::str(R"((?<![\w.-]))"), escaped),
                            nb::str(R"((?![\w.-]))"));
                        pattern = re.attr("compile")(source);
                    }
                    forms_.push_back({std::move(form), std::move(pattern)});
                }
            }
        }
    }

    std::vector<Form> forms_;
};

// The bytes `data` read as text with `encoding`, every byte kept (no error).
nb::object bytes_text(nb::handle data, const char *encoding) {
    nb::object raw = checked(PyBytes_FromObject(data.ptr()));
    return raw.attr("decode")(encoding, "surrogateescape");
}

// `data` (bytes or bytearray) with every secret masked, as it stands in UTF-8 and in Latin-1
// (the encoding of HTTP headers); `data` itself when nothing was masked.
nb::object hide_bytes(const Hider &hider, nb::handle data) {
    nb::object raw = checked(PyBytes_FromObject(data.ptr()));
    nb::object once = hider.hide(raw.attr("decode")("utf-8", "surrogateescape"))
                          .attr("encode")("utf-8", "surrogateescape");
    nb::object twice = hider.hide(once.attr("decode")("latin-1")).attr("encode")("latin-1");
    if (twice.equal(raw))
        return nb::borrow(data);
    if (PyByteArray_Check(data.ptr()))
        return checked(PyByteArray_FromObject(twice.ptr()));
    return twice;
}

bool is_container(nb::handle value) {
    PyObject *p = value.ptr();
    return PyTuple_Check(p) || PyList_Check(p) || PyDict_Check(p) || PyAnySet_Check(p);
}

// The items of a container as a tuple of our own (a dict's as (key, value) pairs).
nb::object owned_items(nb::handle container) {
    if (PyDict_Check(container.ptr()))
        return checked(PySequence_Tuple(checked(PyDict_Items(container.ptr())).ptr()));
    return checked(PySequence_Tuple(container.ptr()));
}

// Whether a secret stands in `value`: a text or bytes by their own text, a container by its
// items, anything else by its repr (one that cannot be shown counts as showing one).
bool value_shows(const Hider &hider, nb::handle value, int depth = 0) {
    PyObject *p = value.ptr();
    if (PyUnicode_Check(p))
        return hider.shows(value);
    if (PyBytes_Check(p) || PyByteArray_Check(p))
        return hider.shows(bytes_text(value, "utf-8")) || hider.shows(bytes_text(value, "latin-1"));
    if (is_container(value)) {
        if (depth >= kSearchDepth)
            return false;
        nb::object items = owned_items(value);
        for (nb::handle item : items)
            if (value_shows(hider, item, depth + 1))
                return true;
        return false;
    }
    nb::object shown;
    auto failed = capture([&] { shown = nb::repr(value); });
    return failed || hider.shows(shown);
}

// Whether a secret shows in the exception `exc` itself (not its cause or context).
bool error_shows(const Hider &hider, nb::handle exc) {
    nb::object text, args, shown_args;
    auto failed = capture([&] {
        text = nb::str(exc);
        args = checked(PySequence_Tuple(nb::object(exc.attr("args")).ptr()));
        shown_args = nb::repr(args);
    });
    if (failed)
        return true;
    if (hider.shows(text) || hider.shows(shown_args) || value_shows(hider, args))
        return true;
    for (const char *name : kAttributes) {
        nb::object value;
        auto missing = capture([&] { value = nb::getattr(exc, name, nb::none()); });
        if (!missing && !value.is_none() && value_shows(hider, value))
            return true;
    }
    nb::object attributes;
    auto missing = capture([&] { attributes = nb::getattr(exc, "__dict__", nb::none()); });
    return !missing && PyDict_Check(attributes.ptr()) && value_shows(hider, attributes);
}

// Raises `fresh`, cut from every traceback, cause and context.
[[noreturn]] void raise_cut(nb::handle fresh) {
    if (PyException_SetTraceback(fresh.ptr(), Py_None) != 0)
        throw nb::python_error();
    nb::setattr(fresh, "__cause__", nb::none());
    nb::setattr(fresh, "__context__", nb::none());
    nb::setattr(fresh, "__suppress_context__", nb::bool_(true));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(fresh.ptr())), fresh.ptr());
    throw nb::python_error();
}

}  // namespace

nb::object redact(nb::handle text, const std::vector<nb::object> &secrets,
                  const std::vector<nb::object> &names) {
    Hider hider(secrets, names);
    return hider.hide(nb::str(text));
}

namespace {

nb::object hide_all(const Hider &hider, nb::handle value) {
    PyObject *p = value.ptr();
    if (PyUnicode_Check(p))
        return hider.hide(value);
    if (!PyDict_Check(p) && !PyList_Check(p) && !PyTuple_Check(p))
        return nb::borrow(value);
    if (Py_EnterRecursiveCall(" while hiding secrets in an answer"))
        throw nb::python_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    nb::object items = owned_items(value);
    if (PyDict_Check(p)) {
        nb::dict out;
        for (nb::handle pair : items) {
            nb::object key = hide_all(hider, nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)));
            nb::object item = hide_all(hider, nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1)));
            if (PyDict_SetItem(out.ptr(), key.ptr(), item.ptr()) != 0)
                throw nb::python_error();
        }
        return std::move(out);
    }
    nb::list out;
    for (nb::handle item : items)
        out.append(hide_all(hider, item));
    if (PyTuple_Check(p))
        return checked(PyList_AsTuple(out.ptr()));
    return std::move(out);
}

}  // namespace

nb::object redact_all(nb::handle value, const std::vector<nb::object> &secrets,
                      const std::vector<nb::object> &names) {
    Hider hider(secrets, names);
    return hide_all(hider, value);
}

bool shows_secret(nb::handle exc, const std::vector<nb::object> &secrets,
                  const std::vector<nb::object> &names) {
    Hider hider(secrets, names);
    if (hider.empty())
        return false;
    nb::object current = nb::borrow(exc);
    for (int depth = 0; depth < 32 && current.is_valid() && !current.is_none(); ++depth) {
        if (error_shows(hider, current))
            return true;
        nb::object cause = current.attr("__cause__");
        current = cause.is_none() ? nb::object(current.attr("__context__")) : cause;
    }
    return false;
}

void raise_redacted(nb::handle exc, const std::vector<nb::object> &secrets,
                    const std::vector<nb::object> &names) {
    Hider hider(secrets, names);
    nb::object cls = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())));
    // Texts and bytes are masked; numbers (an error code, a position) and None stay as they
    // are, so classes such as OSError and UnicodeEncodeError can be made again; every other
    // argument becomes its redacted text, so no object that holds a secret travels on.
    nb::list args;
    nb::object given;
    auto unreadable = capture(
        [&] { given = checked(PySequence_Tuple(nb::object(exc.attr("args")).ptr())); });
    if (unreadable)
        given = nb::tuple();
    for (nb::handle a : given) {
        PyObject *p = a.ptr();
        if (PyUnicode_Check(p)) {
            args.append(hider.hide(nb::str(a)));
            continue;
        }
        if (PyBytes_Check(p) || PyByteArray_Check(p)) {
            args.append(hide_bytes(hider, a));
            continue;
        }
        bool plain =
            p == Py_None || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p);
        nb::object text = text_of(a);
        nb::object redacted = hider.hide(text);
        if (plain && redacted.equal(text))
            args.append(a);
        else
            args.append(redacted);
    }
    nb::object fresh;
    auto rebuilt = capture([&] {
        fresh = cls(*nb::tuple(args));
        if (!PyExceptionInstance_Check(fresh.ptr()) || error_shows(hider, fresh))
            fresh = nb::object();
    });
    if (rebuilt || !fresh.is_valid()) {
        nb::object message = hider.hide(text_of(exc));
        fresh = nb::module_::import_("requests").attr("RequestException")(message);
    }
    raise_cut(fresh);
}

void raise_detached(nb::handle exc, const std::vector<nb::object> &secrets,
                    const std::vector<nb::object> &names) {
    if (PyExceptionInstance_Check(exc.ptr()) &&
        !PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) &&
        !shows_secret(exc, secrets, names))
        raise_cut(exc);
    raise_redacted(exc, secrets, names);
}

// ---------------------------------------------------------------------------------------------
// Secret texts

namespace {

PyObject *secret_repr(PyObject *) { return PyUnicode_FromString("'***'"); }

// Immutable, like any text: a copy is the value itself (so a copied mapping keeps its secrets).
PyObject *secret_self(PyObject *self, PyObject *) {
    Py_INCREF(self);
    return self;
}

// A pickle carries the plain text: it unpickles without the package.
PyObject *secret_reduce(PyObject *self, PyObject *) {
    PyObject *plain = PyObject_Str(self);
    if (!plain)
        return nullptr;
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject *>(&PyUnicode_Type), plain);
}

PyMethodDef kSecretMethods[] = {
    {"__copy__", secret_self, METH_NOARGS, nullptr},
    {"__deepcopy__", secret_self, METH_O, nullptr},
    {"__reduce__", secret_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSecretSlots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(&secret_repr)},
    {Py_tp_methods, kSecretMethods},
    {Py_tp_doc, const_cast<char *>("A text whose repr hides its value.")},
    {0, nullptr},
};

// The type's name is not "str": pydoc and reprlib cut a `str` to a plain slice before quoting it,
// which would show the text; any other name gets the type's own repr.
PyType_Spec kSecretSpec = {
    "tavro.secret",
    0,
    0,
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
#else
    Py_TPFLAGS_DEFAULT,
#endif
    kSecretSlots,
};

// Every module links its own copy of these helpers: the type is kept in the interpreter's
// dictionary for extensions, so all of them hand out one type.
constexpr const char *kSecretKey = "tavro.secret";

nb::object secret_type() {
    nb::object found = interpreter_shared(kSecretKey);
    if (found.is_valid())
        return found;
    nb::object bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    nb::object made = checked(PyType_FromSpecWithBases(&kSecretSpec, bases.ptr()));
    return share_in_interpreter(kSecretKey, made);
}

}  // namespace

nb::object secret(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        return nb::borrow(value);
    nb::object type = secret_type();
    if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject *>(type.ptr()))
        return nb::borrow(value);
    // The plain text first, so a subclass of str with its own repr keeps nothing of it.
    nb::object plain = checked(PyObject_Str(value.ptr()));
    return checked(PyObject_CallOneArg(type.ptr(), plain.ptr()));
}

}  // namespace tavro::common
