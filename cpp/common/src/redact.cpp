#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>
#include <tavro/common/threads.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

// ---- what a search may spend ------------------------------------------------------------------
//
// The readings kept while a text is searched grow with how far the reading of one escape
// reaches, and a page can make one reach across the whole text, or make every one of them
// reach far ("&#" followed by a long run of digits each written as a reference of its own). So
// each search of a text has a budget, set from the text's length before anything is made: the
// bytes its lists and tables hold (kBytesPerChar a character, beyond kBytesBase) and the
// characters its readers read (kReadsPerChar a character, beyond kReadsBase). A search that
// would spend more stops (TooCostly), and the text is withheld whole (see `withheld`): never
// shown unmasked. A page as a cluster or a service writes one, however many escapes it holds,
// reads each character a few times and keeps only what the search near it needs (see
// Decoder::forget_before), far below either bound.
constexpr size_t kBytesPerChar = 12;
constexpr size_t kBytesBase = size_t(4) << 20;
constexpr uint64_t kReadsPerChar = 64;
constexpr uint64_t kReadsBase = uint64_t(1) << 20;

// What ends a search that would spend more than its budget.
struct TooCostly {};

// The budget of the search under way on this thread (the search runs no Python code, so no
// other search starts on the thread while it runs). Every list the search makes takes its
// memory from it (Counted, below) and gives it back when freed; the stretches it returns
// outlive it and are freed uncounted.
class Budget {
  public:
    explicit Budget(Py_ssize_t length)
        : bytes_(kBytesBase + kBytesPerChar * static_cast<size_t>(length)),
          reads_(kReadsBase + kReadsPerChar * static_cast<uint64_t>(length)),
          outer_(current_) {
        current_ = this;
    }
    ~Budget() { current_ = outer_; }
    Budget(const Budget &) = delete;
    Budget &operator=(const Budget &) = delete;

    static Budget *current() { return current_; }

    void take(size_t bytes) {
        if (bytes > bytes_ - held_)
            throw TooCostly{};
        held_ += bytes;
    }
    void give(size_t bytes) { held_ -= std::min(bytes, held_); }
    // Whether the lists hold more than a quarter of what they may. What the readers keep from
    // the search at one place for the next is dropped beyond that (Decoder::forget_before), so
    // the next, which may grow a list to twice its size, still has room.
    bool crowded() const { return held_ > bytes_ / 4; }

    void read(uint64_t count = 1) {
        if (count > reads_)
            throw TooCostly{};
        reads_ -= count;
    }

  private:
    size_t bytes_, held_ = 0;
    uint64_t reads_;
    Budget *outer_;
    static thread_local Budget *current_;
};

thread_local Budget *Budget::current_ = nullptr;

// An allocator that takes its memory from the budget of the search under way (none outside a
// search: then it counts nothing).
template <typename T>
struct Counted {
    using value_type = T;
    Counted() = default;
    template <typename U>
    Counted(const Counted<U> &) {}
    T *allocate(size_t n) {
        Budget *budget = Budget::current();
        if (n > std::numeric_limits<size_t>::max() / sizeof(T))
            throw TooCostly{};
        if (budget)
            budget->take(n * sizeof(T));  // (a failed allocation ends the search all the same)
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, size_t n) {
        std::allocator<T>().deallocate(p, n);
        if (Budget *budget = Budget::current())
            budget->give(n * sizeof(T));
    }
    template <typename U>
    bool operator==(const Counted<U> &) const { return true; }
    template <typename U>
    bool operator!=(const Counted<U> &) const { return false; }
};

template <typename T>
using List = std::vector<T, Counted<T>>;

// ---- reading escapes -------------------------------------------------------------------------
//
// A stretch of text is a spelling of a secret when decoding it gives the secret. Decoding reads
// one character at a time, and a character read at depth d is either a character of depth d - 1
// as it stands or an escape whose own characters are read at depth d - 1; depth 0 is the text
// itself, and depth 1 reads only the page's own escapes (no string escape; see kDepth). So escapes mix and nest: "%2522" is '"' at depth 2 ("%25" gives the "%" of "%22"),
// "&amp;quot;" too, and "\\u00e4" at depth 2 gives "ä". The escapes:
//   HTML character references: named (`html.entities.html5`, as written or in another case
//     where that names one character only), decimal and hex in any case, with any number of
//     digits (leading zeros included), with or without ";". A number is read as its code
//     point and as HTML5 reads it (html.unescape, browsers): 0x80-0x9F through Windows-1252
//     (`&#128;` is the euro sign), 0, surrogates and numbers beyond U+10FFFF as U+FFFD, and
//     the code points html.unescape drops (controls, noncharacters) as nothing;
//   "+" for a space (a form), and `&nbsp;` (U+00A0) where the secret has a space;
//   JSON, JavaScript and Python string escapes: \uXXXX in any case (a surrogate pair as one
//     character), \u{X...} (any number of leading zeros), \UXXXXXXXX, \xXX, \" \\ \/ \' and
//     \n \r \t \b \f \v;
//   percent-escapes in any case, the bytes read as UTF-8 (one to four escapes a character).
// A reader may take several ways through the same text ("&#34" followed by "5" reads as '"'
// and "5", or as U+0159): every way counts. References read as nothing may stand between two
// characters of a secret (html.unescape drops them; a run of them is followed as far as
// kNothingInARow places), not inside another escape.

// How deep escapes nest: three of any kind, and the page's own HTML references or
// percent-escapes over them (depth 1 reads no string escape). An echo of a request shows a
// JSON body escaped once more in a JSON text, inside a repr, and a page may HTML-escape all of
// that. (String escapes nested four deep would make a run of backslashes cost many times
// more: each may be read as one of up to sixteen.)
constexpr int kDepth = 4;
// The longest name of a named reference. A numeric reference has any number of digits: it is
// read with all of them (as html.unescape and browsers read it), and also with fewer, as a
// reader with a limit would: up to kShortNumber digits (leading zeros included), or any
// number of leading zeros before the digits of a code point.
constexpr int kLongestName = 32;
constexpr int kShortNumber = 32;

// How many places, reached through references read as nothing, the ways between two
// characters of a secret may hold.
constexpr size_t kNothingInARow = 64;

// A reading that gives no character (a reference html.unescape drops), and any number beyond
// Unicode's last code point.
constexpr char32_t kNothing = 0x110000;
constexpr uint32_t kBeyond = 0x110000;

// One way of reading one character: its code point (two for the few named references that
// stand for two) and where the reading ends.
struct Reading {
    char32_t first;
    char32_t second;  // 0: one code point
    Py_ssize_t end;
    bool operator==(const Reading &o) const {
        return end == o.end && first == o.first && second == o.second;
    }
};

using Values = List<std::pair<uint32_t, Py_ssize_t>>;  // (value, where it ends)

template <typename Items>
void add_unique(Items &to, const typename Items::value_type &item) {
    if (std::find(to.begin(), to.end(), item) == to.end())
        to.push_back(item);
}

// Readings are kept in the order of their ends, so a new one is compared with those that end
// where it does only.
void add_unique(List<Reading> &to, const Reading &item) {
    auto at = std::lower_bound(to.begin(), to.end(), item.end,
                               [](const Reading &r, Py_ssize_t end) { return r.end < end; });
    for (auto same = at; same != to.end() && same->end == item.end; ++same)
        if (*same == item)
            return;
    to.insert(at, item);
}

// Characters that begin an escape.
bool opens_escape(char32_t c) { return c == '%' || c == '&' || c == '\\' || c == '+'; }

int digit_value(char32_t c, int base) {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (base == 16 && c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (base == 16 && c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// What a backslash and `c` stand for in a JSON, JavaScript or Python string, for the escapes
// of one character (\" \\ \/ \' \n \r \t \b \f \v); 0 for any other.
char32_t short_escape(char32_t c) {
    switch (c) {
    case '"': case '\\': case '/': case '\'': return c;
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'v': return '\v';
    default: return 0;
    }
}

// The UTF-8 sequence that `byte` begins: how many bytes follow it (0 for ASCII, -1 for a byte
// that begins none), and the bits of the character it holds into `code`.
int utf8_lead(uint32_t byte, uint32_t &code) {
    int more = byte < 0x80                    ? 0
               : byte >= 0xC2 && byte <= 0xDF ? 1
               : byte >= 0xE0 && byte <= 0xEF ? 2
               : byte >= 0xF0 && byte <= 0xF4 ? 3
                                              : -1;
    static constexpr uint32_t kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
    code = more < 0 ? byte : byte & kLeadBits[more];
    return more;
}

// Whether `byte` may follow the lead byte `lead` as the byte `k` (0: the first) after it: the
// second byte's range keeps out overlong forms and surrogates.
bool utf8_follows(uint32_t lead, int k, uint32_t byte) {
    uint32_t low = 0x80, high = 0xBF;
    if (k == 0) {
        low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    }
    return byte >= low && byte <= high;
}

// `value` * `base` + `digit`, any number beyond Unicode as kBeyond.
uint32_t grow(uint32_t value, int base, int digit) {
    uint64_t next = static_cast<uint64_t>(value) * static_cast<uint64_t>(base) +
                    static_cast<uint64_t>(digit);
    return next > 0x10FFFF ? kBeyond : static_cast<uint32_t>(next);
}

// What HTML5 reads a numeric reference to `value` as (html.unescape and browsers alike, but
// for the code points html.unescape drops: kNothing): 0x80-0x9F through Windows-1252, 0,
// surrogates and numbers beyond Unicode as U+FFFD.
char32_t html_number(uint32_t value) {
    static constexpr char16_t kWindows1252[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    if (value == 0 || value >= kBeyond || (value >= 0xD800 && value <= 0xDFFF))
        return 0xFFFD;
    if (value >= 0x80 && value <= 0x9F)
        return kWindows1252[value - 0x80];
    if ((value >= 0x01 && value <= 0x08) || value == 0x0B || (value >= 0x0E && value <= 0x1F) ||
        value == 0x7F || (value >= 0xFDD0 && value <= 0xFDEF) || (value & 0xFFFE) == 0xFFFE)
        return kNothing;
    return value;
}

// The code points of a ready text, read in place (the text must outlive the view).
class Text {
  public:
    explicit Text(nb::handle text) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(text.ptr()) != 0)
            throw nb::python_error();
#endif
        kind_ = PyUnicode_KIND(text.ptr());
        data_ = PyUnicode_DATA(text.ptr());
        size_ = PyUnicode_GET_LENGTH(text.ptr());
    }
    Py_ssize_t size() const { return size_; }
    int kind() const { return kind_; }
    const void *data() const { return data_; }
    char32_t operator[](Py_ssize_t i) const {
        return static_cast<char32_t>(PyUnicode_READ(kind_, data_, i));
    }

  private:
    int kind_;
    const void *data_;
    Py_ssize_t size_;
};

// The names of the HTML character references, letter by letter.
class Trie {
  public:
    struct Node {
        std::vector<std::pair<char32_t, int>> next;
        char32_t value[2] = {0, 0};
        bool has = false, ambiguous = false;
    };

    Trie() : nodes_(1) { std::fill(std::begin(root_), std::end(root_), -1); }

    // Adds `name` for `value`; a name added again for another value names nothing.
    void add(const std::string &name, char32_t first, char32_t second) {
        int at = 0;
        for (char ch : name) {
            char32_t c = static_cast<unsigned char>(ch);
            int found = child(at, c);
            if (found < 0) {
                found = static_cast<int>(nodes_.size());
                nodes_[at].next.emplace_back(c, found);
                nodes_.emplace_back();
                if (at == 0)
                    root_[c] = found;  // names are ASCII
            }
            at = found;
        }
        Node &node = nodes_[at];
        if (node.ambiguous || (node.has && (node.value[0] != first || node.value[1] != second))) {
            node.ambiguous = true;
            node.has = false;
            return;
        }
        node.value[0] = first;
        node.value[1] = second;
        node.has = true;
    }

    int child(int at, char32_t c) const {
        if (at == 0)
            return c < 128 ? root_[c] : -1;
        for (const auto &edge : nodes_[at].next)
            if (edge.first == c)
                return edge.second;
        return -1;
    }

    const Node &node(int at) const { return nodes_[at]; }

  private:
    std::vector<Node> nodes_;
    int root_[128];  // the first letters, looked up directly
};

// The named references: as written, and by their lower-case name where every spelling of that
// name stands for the same characters (`&QUOT;`, `&Apos;`; not `&AUML;`, which could be "Ä"
// or "ä").
struct References {
    Trie exact, folded;
    Trie html5;  // the names as html.unescape reads them: as written, a ";" where it has one
};

// Read once per process (by each library that links these helpers) from Python's table of
// HTML5 references, and kept for the process (plain C++ data, no Python object).
const References &references() {
    static const References *table = nullptr;
    if (table)
        return *table;
    auto built = std::make_unique<References>();
    nb::object html5 = nb::module_::import_("html.entities").attr("html5");
    if (!PyDict_Check(html5.ptr()))
        throw nb::type_error("html.entities.html5 is not a dict");
    nb::object items = checked(PyDict_Items(html5.ptr()));  // a list of our own
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value) || !PyUnicode_IS_ASCII(key))
            continue;
        Py_ssize_t length = PyUnicode_GET_LENGTH(value);
        if (length < 1 || length > 2)
            continue;
        std::string name(reinterpret_cast<const char *>(PyUnicode_DATA(key)),
                         static_cast<size_t>(PyUnicode_GET_LENGTH(key)));
        if (!name.empty() && name.back() == ';')
            name.pop_back();  // the ";" is read apart: every name goes with or without it
        if (name.empty() || name.size() > static_cast<size_t>(kLongestName))
            continue;
        char32_t first = static_cast<char32_t>(PyUnicode_ReadChar(value, 0));
        char32_t second = length > 1 ? static_cast<char32_t>(PyUnicode_ReadChar(value, 1)) : 0;
        built->html5.add(std::string(reinterpret_cast<const char *>(PyUnicode_DATA(key)),
                                     static_cast<size_t>(PyUnicode_GET_LENGTH(key))),
                         first, second);
        built->exact.add(name, first, second);
        std::string lower = name;
        for (char &c : lower)
            c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
        built->folded.add(lower, first, second);
    }
    // No Python code runs between the check and the store, so one table wins.
    if (!table)
        table = built.release();
    return *table;
}

// The readings of one character: one made on the spot, or a run of kept ones (read by index,
// since keeping more may move them).
class Span {
  public:
    class Iterator {
      public:
        Iterator(const Span *span, size_t at) : span_(span), at_(at) {}
        Reading operator*() const { return span_->at(at_); }
        Iterator &operator++() {
            ++at_;
            return *this;
        }
        bool operator!=(const Iterator &o) const { return at_ != o.at_; }

      private:
        const Span *span_;
        size_t at_;
    };

    explicit Span(Reading one) : one_(one), kept_(nullptr), first_(0), size_(1) {}
    Span(const List<Reading> *kept, size_t first, size_t size)
        : one_{0, 0, 0}, kept_(kept), first_(first), size_(size) {}
    Reading at(size_t i) const { return kept_ ? (*kept_)[first_ + i] : one_; }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size_); }

  private:
    Reading one_;
    const List<Reading> *kept_;
    size_t first_, size_;
};

// Reads the characters of a text at any depth. The readings at an escape's position are kept
// while the search goes on from there (`window_` maps a position to its entry in `entries_`,
// whose readings stand in `readings_`; all are read by index, since they grow meanwhile). Every reader below works at one depth and calls only
// readers of a lower depth while it is under way, so each depth has its own working lists.
class Decoder {
  public:
    Decoder(const Text &text, const References &refs, Budget &budget)
        : text_(text), refs_(refs), budget_(budget) {}

    // Every reading of one character of depth `depth` at `p`.
    Span read(Py_ssize_t p, int depth) {
        budget_.read();
        if (p >= text_.size())
            return Span(&readings_, 0, 0);
        char32_t c = text_[p];
        if (!opens_escape(c))
            return Span(Reading{c, 0, p + 1});
        ++opened_;
        size_t entry = entry_at(p);
        for (int d = 1; d <= depth && d <= entries_[entry].settled; ++d)
            if (!(entries_[entry].ready & (1u << (d - 1))))
                settle(p, entry, d);
        const Entry &kept = entries_[entry];
        int at = std::min<int>(depth, kept.settled);
        if (at < kept.settled)
            unsettled_ = true;  // one depth more may read more here
        if (at == 0)
            return Span(Reading{c, 0, p + 1});
        return Span(&readings_, kept.first[at - 1], kept.size[at - 1]);
    }

    // Called between searches (no reading is being looked at): nothing before `p` is needed
    // any more, unless a look back asks again.
    void forget_before(Py_ssize_t p) {
        Py_ssize_t held = static_cast<Py_ssize_t>(window_.size() - front_);
        if (p - base_ >= held || entries_.size() > kKeepAtMost || budget_.crowded()) {
            if (budget_.crowded()) {
                // Given back, so the search at the next place has the budget again.
                List<int32_t>().swap(window_);
                List<Entry>().swap(entries_);
                List<Reading>().swap(readings_);
            }
            window_.clear();
            entries_.clear();
            readings_.clear();
            front_ = 0;
            base_ = p;
            return;
        }
        if (p > base_) {
            front_ += static_cast<size_t>(p - base_);
            base_ = p;
        }
        if (front_ > 4096 && front_ * 2 > window_.size()) {
            window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(front_));
            front_ = 0;
        }
    }

  private:
    struct Entry {
        uint32_t first[kDepth], size[kDepth];  // the readings of depth 1 .. kDepth
        unsigned ready = 0;
        int settled = kDepth;  // every depth from this one on reads the same
        uint32_t references_first = 0, references_size = 0;  // a reference after "&" here
        bool references_known = false;
    };
    // The working lists of the readers of one depth.
    struct Work {
        List<Reading> found, references;
        Values lead, bytes, states, next, values, low;
        List<std::pair<int, Py_ssize_t>> nodes, more_nodes;
    };
    static constexpr size_t kKeepAtMost = 1 << 16;

    size_t entry_at(Py_ssize_t p) {
        if (window_.size() == front_) {
            window_.clear();
            front_ = 0;
            base_ = p;
        }
        if (p < base_) {  // a look back
            size_t need = static_cast<size_t>(base_ - p);
            if (front_ < need) {
                size_t grow = need - front_ + 64;
                window_.insert(window_.begin(), grow, -1);
                front_ += grow;
            }
            front_ -= need;
            std::fill(window_.begin() + static_cast<std::ptrdiff_t>(front_),
                      window_.begin() + static_cast<std::ptrdiff_t>(front_ + need), -1);
            base_ = p;
        }
        size_t at = front_ + static_cast<size_t>(p - base_);
        if (at >= window_.size())
            window_.resize(at + 1, -1);
        int32_t &index = window_[at];
        if (index < 0) {
            index = static_cast<int32_t>(entries_.size());
            entries_.emplace_back();
        }
        return static_cast<size_t>(index);
    }

    // Reads the characters of depth `depth` at `p`, whose readings one depth down are known.
    // When the escapes add none, and every character they read reads the same one depth down
    // too, no deeper reading can differ: the position is settled (from depth 2 on, where every
    // kind of escape is read).
    void settle(Py_ssize_t p, size_t entry, int depth) {
        char32_t c = text_[p];
        Span below = depth == 1 ? Span(Reading{c, 0, p + 1})
                                : Span(&readings_, entries_[entry].first[depth - 2],
                                       entries_[entry].size[depth - 2]);
        List<Reading> &found = work_[depth].found;
        found.clear();
        bool unsettled = true;
        size_t known = 0;
        Py_ssize_t reach = Py_ssize_t(1) << (depth - 1);
        if (c == '\\' && depth >= 2 && backslashes(p, reach)) {
            // Inside a run of backslashes that no reading leaves, each reads as a backslash,
            // of one to `reach` characters (the same as below, at a cost that grows with the
            // number of readings, not with its square).
            for (Py_ssize_t length = 1; length <= reach; ++length)
                found.push_back(Reading{'\\', 0, p + length});
        } else {
            for (Reading r : below)
                found.push_back(r);  // distinct already
            known = found.size();
            bool outer = unsettled_;
            unsettled_ = false;
            escapes(below, depth - 1, found);
            unsettled = unsettled_;
            unsettled_ = outer;
        }
        Entry &kept = entries_[entry];
        kept.ready |= 1u << (depth - 1);
        if (depth >= 2 && found.size() == known) {
            // Nothing new: the readings below serve again.
            kept.first[depth - 1] = kept.first[depth - 2];
            kept.size[depth - 1] = kept.size[depth - 2];
            if (!unsettled)
                kept.settled = std::min(kept.settled, depth - 1);
            return;
        }
        kept.first[depth - 1] = static_cast<uint32_t>(readings_.size());
        kept.size[depth - 1] = static_cast<uint32_t>(found.size());
        readings_.insert(readings_.end(), found.begin(), found.end());
    }

    // Whether the `n` characters from `p` on are all backslashes.
    bool backslashes(Py_ssize_t p, Py_ssize_t n) const {
        if (p + n > text_.size())
            return false;
        for (Py_ssize_t i = p; i < p + n; ++i)
            if (text_[i] != '\\')
                return false;
        return true;
    }

    // The escapes that begin with a reading of `at` (of depth `s`), whose characters are read
    // at depth `s`; string escapes from depth 2 on (see kDepth).
    void escapes(const Span &at, int s, List<Reading> &out) {
        for (Reading r : at) {
            if (r.second)
                continue;
            if (r.first == '+')
                add_unique(out, Reading{' ', 0, r.end});
            else if (r.first == '%')
                percent(r.end, s, out);
            else if (r.first == '&')
                reference(r.end, s, out);
            else if (r.first == '\\' && s > 0)
                backslash(r.end, s, out);
        }
    }

    // The values one more digit (of depth `s`, in `base`) makes of `state`, none above `limit`.
    void step(std::pair<uint32_t, Py_ssize_t> state, int s, int base, uint64_t limit,
              Values &next) {
        for (Reading r : read(state.second, s)) {
            int d = r.second ? -1 : digit_value(r.first, base);
            if (d < 0)
                continue;
            uint64_t value = static_cast<uint64_t>(state.first) * static_cast<uint64_t>(base) +
                             static_cast<uint64_t>(d);
            if (value <= limit)
                add_unique(next, {static_cast<uint32_t>(value), r.end});
        }
    }

    // Every value of `count` hex digits (of depth `s`) at `q`, none above `limit`, into `out`
    // (a working list of depth `s` that no other reader of this call uses).
    void hex(Py_ssize_t q, int s, int count, Values &out, uint64_t limit) {
        Values &next = work_[s].next;
        out.assign(1, {0, q});
        for (int i = 0; i < count && !out.empty(); ++i) {
            next.clear();
            for (size_t k = 0; k < out.size(); ++k)
                step(out[k], s, 16, limit, next);
            out.swap(next);
        }
    }

    // Whether the character of depth `s` at `q` can be `c`; calls `then(end)` for each way.
    template <typename Then>
    void expect(Py_ssize_t q, int s, char32_t c, Then then) {
        for (Reading r : read(q, s))
            if (!r.second && r.first == c)
                then(r.end);
    }

    // After a "%": a character in UTF-8, one to four percent-escapes.
    void percent(Py_ssize_t q, int s, List<Reading> &out) {
        Work &w = work_[s];
        hex(q, s, 2, w.lead, 0xFF);
        for (size_t i = 0; i < w.lead.size(); ++i) {
            uint32_t byte = w.lead[i].first;
            Py_ssize_t end = w.lead[i].second;
            uint32_t code;
            int more = utf8_lead(byte, code);
            if (more == 0) {
                add_unique(out, Reading{byte, 0, end});
                continue;
            }
            if (more < 0)
                continue;
            w.states.assign(1, {code, end});
            for (int k = 0; k < more && !w.states.empty(); ++k) {
                w.values.clear();
                for (size_t j = 0; j < w.states.size(); ++j) {
                    std::pair<uint32_t, Py_ssize_t> state = w.states[j];
                    expect(state.second, s, '%', [&](Py_ssize_t after) {
                        hex(after, s, 2, w.bytes, 0xFF);
                        for (const auto &[b, e] : w.bytes)
                            if (utf8_follows(byte, k, b))
                                add_unique(w.values, {(state.first << 6) | (b & 0x3F), e});
                    });
                }
                w.states.swap(w.values);
            }
            for (const auto &[value, e] : w.states)
                add_unique(out, Reading{value, 0, e});
        }
    }

    // After a "&": a named, decimal or hex character reference.
    // What it finds is kept for `q` when no character it read opens an escape: it is then the
    // same at every depth (a reference read at depths 1 to 4 is looked up once).
    void reference(Py_ssize_t q, int s, List<Reading> &out) {
        if (q >= text_.size())
            return;
        size_t entry = entry_at(q);
        if (!entries_[entry].references_known) {
            List<Reading> &made = work_[s].references;
            made.clear();
            uint64_t opened = opened_;
            expect(q, s, '#', [&](Py_ssize_t after) {
                expect(after, s, 'x', [&](Py_ssize_t at) { number(at, s, 16, made); });
                expect(after, s, 'X', [&](Py_ssize_t at) { number(at, s, 16, made); });
                number(after, s, 10, made);
            });
            named(refs_.exact, false, q, s, made);
            named(refs_.folded, true, q, s, made);
            if (opened != opened_) {
                for (const Reading &r : made)
                    add_unique(out, r);
                return;
            }
            Entry &kept = entries_[entry];
            kept.references_first = static_cast<uint32_t>(readings_.size());
            kept.references_size = static_cast<uint32_t>(made.size());
            kept.references_known = true;
            readings_.insert(readings_.end(), made.begin(), made.end());
        }
        const Entry &kept = entries_[entry];
        for (uint32_t i = 0; i < kept.references_size; ++i)
            add_unique(out, readings_[kept.references_first + i]);
    }

    // A reference's characters as they end at `end`, and again after a ";" there.
    void with_semicolon(char32_t first, char32_t second, Py_ssize_t end, int s,
                        List<Reading> &out) {
        add_unique(out, Reading{first, second, end});
        expect(end, s, ';', [&](Py_ssize_t after) {
            add_unique(out, Reading{first, second, after});
        });
    }

    // A numeric reference's characters for `value`: the code point itself and what HTML5
    // reads it as (see html_number), as they end at `end`, and after a ";" there.
    void number_read(uint32_t value, Py_ssize_t end, int s, List<Reading> &out) {
        if (value <= 0x10FFFF)
            with_semicolon(value, 0, end, s, out);
        char32_t html = html_number(value);
        if (html != value)
            with_semicolon(html, 0, end, s, out);
    }

    // The digits of a numeric reference from `q` on. Every way is read with all its digits;
    // one with fewer only while it is short (kShortNumber) or gives a code point, so a long
    // run of digits gives few readings, and plain digits are read on the spot: it costs
    // about what as much plain text does.
    void number(Py_ssize_t q, int s, int base, List<Reading> &out) {
        Work &w = work_[s];
        w.states.assign(1, {0, q});
        Py_ssize_t length = 0;  // the digits each way holds so far
        auto short_enough = [&](uint32_t value) {
            return length <= kShortNumber || (value != 0 && value < kBeyond);
        };
        while (!w.states.empty()) {
            if (w.states.size() == 1) {
                // Plain digits read as themselves at every depth (no digit opens an escape).
                auto [value, p] = w.states[0];
                int d;
                while (p < text_.size() && (d = digit_value(text_[p], base)) >= 0) {
                    value = grow(value, base, d);
                    ++p, ++length;
                    if (short_enough(value))
                        number_read(value, p, s, out);
                }
                w.states[0] = {value, p};
            }
            w.values.clear();
            for (size_t k = 0; k < w.states.size(); ++k) {
                std::pair<uint32_t, Py_ssize_t> state = w.states[k];
                bool more = false;
                for (Reading r : read(state.second, s)) {
                    int d = r.second ? -1 : digit_value(r.first, base);
                    if (d < 0)
                        continue;
                    more = true;
                    add_unique(w.values, {grow(state.first, base, d), r.end});
                }
                if (!more && length > 0)
                    number_read(state.first, state.second, s, out);  // with all its digits
            }
            ++length;
            for (const auto &[value, end] : w.values)
                if (short_enough(value))
                    number_read(value, end, s, out);
            w.states.swap(w.values);
        }
    }

    void named(const Trie &trie, bool fold, Py_ssize_t q, int s, List<Reading> &out) {
        Work &w = work_[s];
        w.nodes.assign(1, {0, q});
        for (int i = 0; i < kLongestName && !w.nodes.empty(); ++i) {
            w.more_nodes.clear();
            for (size_t k = 0; k < w.nodes.size(); ++k) {
                std::pair<int, Py_ssize_t> state = w.nodes[k];
                for (Reading r : read(state.second, s)) {
                    if (r.second)
                        continue;
                    int child = trie.child(state.first, fold ? ascii_lower(r.first) : r.first);
                    if (child >= 0)
                        add_unique(w.more_nodes, {child, r.end});
                }
            }
            for (const auto &[at, end] : w.more_nodes) {
                const Trie::Node &node = trie.node(at);
                if (node.has)
                    with_semicolon(node.value[0], node.value[1], end, s, out);
            }
            w.nodes.swap(w.more_nodes);
        }
    }

    // After a "\": a string escape of JSON, JavaScript or Python.
    void backslash(Py_ssize_t q, int s, List<Reading> &out) {
        Work &w = work_[s];
        for (Reading r : read(q, s)) {
            if (r.second)
                continue;
            if (char32_t plain = short_escape(r.first)) {
                add_unique(out, Reading{plain, 0, r.end});
            } else if (r.first == 'x' || r.first == 'U') {
                hex(r.end, s, r.first == 'x' ? 2 : 8, w.values, 0x10FFFF);
                for (const auto &[value, end] : w.values)
                    add_unique(out, Reading{value, 0, end});
            } else if (r.first == 'u') {
                unicode(r.end, s, out);
            }
        }
    }

    // After "\u": four hex digits (a high surrogate and "\u" with a low one: one character),
    // or hex digits in braces.
    void unicode(Py_ssize_t q, int s, List<Reading> &out) {
        Work &w = work_[s];
        hex(q, s, 4, w.lead, 0xFFFF);
        for (size_t i = 0; i < w.lead.size(); ++i) {
            uint32_t high = w.lead[i].first;
            add_unique(out, Reading{high, 0, w.lead[i].second});
            if (high < 0xD800 || high > 0xDBFF)
                continue;
            expect(w.lead[i].second, s, '\\', [&](Py_ssize_t slash) {
                expect(slash, s, 'u', [&](Py_ssize_t u) {
                    hex(u, s, 4, w.low, 0xFFFF);
                    for (const auto &[low, end] : w.low)
                        if (low >= 0xDC00 && low <= 0xDFFF)
                            add_unique(out, Reading{0x10000 + ((high - 0xD800) << 10) +
                                                        (low - 0xDC00),
                                                    0, end});
                });
            });
        }
        expect(q, s, '{', [&](Py_ssize_t open) {
            // Any number of leading zeros; the value at most U+10FFFF.
            w.states.assign(1, {0, open});
            bool digits = false;  // whether the ways hold a digit yet
            while (!w.states.empty()) {
                if (w.states.size() == 1) {
                    auto [value, p] = w.states[0];
                    int d;
                    while (p < text_.size() && (d = digit_value(text_[p], 16)) >= 0 &&
                           grow(value, 16, d) < kBeyond) {
                        value = grow(value, 16, d);
                        ++p;
                        digits = true;
                    }
                    w.states[0] = {value, p};
                }
                if (digits)
                    for (const auto &state : w.states)
                        expect(state.second, s, '}', [&](Py_ssize_t close) {
                            add_unique(out, Reading{state.first, 0, close});
                        });
                w.values.clear();
                for (size_t k = 0; k < w.states.size(); ++k)
                    step(w.states[k], s, 16, 0x10FFFF, w.values);
                w.states.swap(w.values);
                digits = true;
            }
        });
    }

    const Text &text_;
    const References &refs_;
    Budget &budget_;
    List<int32_t> window_;  // from front_ on, for base_ on: the index in entries_, or -1
    size_t front_ = 0;
    List<Entry> entries_;
    List<Reading> readings_;
    Py_ssize_t base_ = 0;
    uint64_t opened_ = 0;  // how many times a character that opens an escape was read
    bool unsettled_ = false;  // a character was read that one depth more may read otherwise
    Work work_[kDepth + 1];
};

// ---- finding secrets -------------------------------------------------------------------------

// A letter, a digit, "_", "-" or ".": a name next to one of these is part of a longer word.
bool is_word(char32_t c) { return c == '_' || c == '-' || c == '.' || Py_UNICODE_ISALNUM(c); }

// Whether a character read stands for the secret's character `want`: a space also as U+00A0
// (`&nbsp;`, and a page that writes two spaces as " &nbsp;").
bool stands_for(char32_t read, char32_t want) { return read == want || (want == ' ' && read == 0xA0); }

// One text to find: a secret (anywhere) or a name (where it stands whole).
struct Target {
    std::u32string text;
    bool whole;
};

// ---- the page's own reading ------------------------------------------------------------------
//
// The reading a page gives itself: each escape read once, the longest first, as html.unescape,
// JSON (with JavaScript's and Python's string escapes) and percent-decoding read it. Depth 1
// reads the HTML references and percent-escapes of the text; each further depth, up to
// kDepth, reads the escapes, string escapes too, in what the depth before gives. Each depth
// cuts the text into units, each the stretch of one character it reads (or of a reference it
// reads as nothing, which the next depth passes over as a decoder of its text never sees
// it); a deeper depth joins units of the one before and never splits one. A mask begins and
// ends where units of the deepest depth do, so it never cuts an escape the page holds; a name
// counts only where a run of units reads as it and the units beside it read as no word.
//
// The units are made as the search asks for them, in one pass along the text that starts
// afresh at a character no escape holds (see free_standing), and kept from the search's
// position on only.
class Page {
  public:
    Page(const Text &text, const References &refs, Budget &budget)
        : text_(text), refs_(refs), budget_(budget) {
        restart(0);
    }

    // Nothing before `p` is asked for any more: the search has moved on to `p`.
    void move_to(Py_ssize_t p) {
        keep_ = p;
        Py_ssize_t reached = levels_[1].next;
        if (reached < p)
            for (Py_ssize_t q = p - 1; q >= reached; --q)
                if (free_standing(text_[q])) {
                    restart(q);
                    break;
                }
        for (int d = 1; d <= kDepth; ++d)
            trim(d);
    }

    // Whether units of `depth` begin (or end) at `p`.
    bool boundary(int depth, Py_ssize_t p) {
        return p >= text_.size() || levels_[depth].units[local(depth, p)].start == p;
    }

    // The unit of `depth` that holds `p` (a position in the text).
    std::pair<Py_ssize_t, Py_ssize_t> unit_at(int depth, Py_ssize_t p) {
        const Unit &u = levels_[depth].units[local(depth, p)];
        return {u.start, u.end};
    }

    // The last character read before the boundary `p`, and the first read after it, of
    // units that read as something; kNothing at an edge of the text.
    char32_t before(int depth, Py_ssize_t p) {
        if (p >= text_.size()) {
            const Unit &u = levels_[depth].units[local(depth, p - 1)];
            return u.count ? last_of(u) : u.before;
        }
        return levels_[depth].units[local(depth, p)].before;
    }
    char32_t after(int depth, Py_ssize_t p) {
        if (p >= text_.size())
            return kNothing;
        size_t at = local(depth, p);
        Py_ssize_t index = levels_[depth].base + static_cast<Py_ssize_t>(at);
        Unit u;
        for (int passed = 0; passed < kPassAtMost && unit(depth, index, u); ++passed, ++index)
            if (u.count)
                return u.first;
        return kNothing;
    }

    // What the units of `depth` from the boundary `from` to the boundary `to` read as (no
    // more than `limit` code points of it).
    std::u32string reads(int depth, Py_ssize_t from, Py_ssize_t to, size_t limit) {
        std::u32string out;
        size_t at = local(depth, from);
        Py_ssize_t index = levels_[depth].base + static_cast<Py_ssize_t>(at);
        Unit u;
        while (out.size() <= limit && unit(depth, index++, u) && u.start < to) {
            if (u.count)
                out.push_back(u.first);
            if (u.count == 2)
                out.push_back(u.second);
        }
        return out;
    }

    // Whether no escape holds `c`: it is no ASCII letter or digit and none of the characters
    // escapes are made of, so it is a unit of its own at every depth.
    static bool free_standing(char32_t c) {
        if (c >= 128)
            return true;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return false;
        switch (c) {
        case '&': case '#': case ';': case '%': case '\\': case '"': case '\'': case '/':
        case '{': case '}':
            return false;
        default:
            return true;
        }
    }

  private:
    struct Unit {
        Py_ssize_t start, end;
        char32_t first, second;  // what it reads as: `count` (0 to 2) code points
        char32_t before;         // the last character read by the units before it
        uint8_t count;
    };
    struct Level {
        std::deque<Unit, Counted<Unit>> units;
        Py_ssize_t base = 0;  // the index of units.front()
        Py_ssize_t next = 0;  // the index of the next unit of the depth below to read
    };
    // How far past units read as nothing `after` looks.
    static constexpr int kPassAtMost = 1024;

    static char32_t last_of(const Unit &u) { return u.count == 2 ? u.second : u.first; }

    void restart(Py_ssize_t q) {
        for (Level &l : levels_)
            l = Level();
        levels_[1].next = q;  // depth 0: the text's characters, by position
    }

    // Drops the units of `depth` that end before the search's position and that the depth
    // above has read (the last one is kept: the next one's `before` comes from it).
    void trim(int depth) {
        Level &l = levels_[depth];
        while (l.units.size() > 1 && l.units.front().end <= keep_ &&
               (depth == kDepth || l.base < levels_[depth + 1].next)) {
            l.units.pop_front();
            ++l.base;
        }
    }

    // The unit `index` of `depth`; false past the end of the text.
    bool unit(int depth, Py_ssize_t index, Unit &out) {
        if (depth == 0) {
            if (index >= text_.size())
                return false;
            out = Unit{index, index + 1, text_[index], 0, kNothing, 1};
            return true;
        }
        Level &l = levels_[depth];
        if (index < l.base)
            return false;
        while (index >= l.base + static_cast<Py_ssize_t>(l.units.size()))
            if (!produce(depth))
                return false;
        out = l.units[static_cast<size_t>(index - l.base)];
        return true;
    }

    // Where in the kept units of `depth` the one that holds `p` (< the text's size) stands.
    size_t local(int depth, Py_ssize_t p) {
        Level &l = levels_[depth];
        while (l.units.empty() || l.units.back().end <= p)
            if (!produce(depth))
                break;
        auto at = std::upper_bound(l.units.begin(), l.units.end(), p,
                                   [](Py_ssize_t q, const Unit &u) { return q < u.start; });
        return at == l.units.begin() ? 0 : static_cast<size_t>(at - l.units.begin()) - 1;
    }

    // A place among the units of a depth, and where the last one read there ends.
    struct Cursor {
        int depth;
        Py_ssize_t index, end;
    };

    // The character the next unit reads as, those read as nothing passed over; kNothing at
    // the end of the text or for a unit that reads as two.
    char32_t next(Cursor &c) {
        Unit u;
        while (unit(c.depth, c.index, u)) {
            ++c.index;
            if (u.count == 0)
                continue;
            c.end = u.end;
            return u.count == 1 ? u.first : kNothing;
        }
        return kNothing;
    }

    // Makes the next unit of `depth`.
    bool produce(int depth) {
        budget_.read();
        Level &l = levels_[depth];
        Unit first;
        if (!unit(depth - 1, l.next, first))
            return false;
        Unit made = first;
        Cursor c{depth - 1, l.next + 1, first.end};
        bool escape = false;
        if (first.count == 1) {
            if (first.first == '&')
                escape = reference(c, made);
            else if (first.first == '%')
                escape = percent(c, made);
            else if (first.first == '\\' && depth >= 2)
                escape = backslash(c, made);
        }
        if (escape) {
            made.start = first.start;
            made.end = c.end;
            l.next = c.index;
        } else {
            made = first;
            ++l.next;
        }
        made.before = l.units.empty() ? kNothing
                      : l.units.back().count ? last_of(l.units.back())
                                             : l.units.back().before;
        l.units.push_back(made);
        trim(depth);
        return true;
    }

    static void set(Unit &u, char32_t first, char32_t second = 0) {
        u.first = first == kNothing ? 0 : first;
        u.second = second;
        u.count = first == kNothing ? 0 : second ? 2 : 1;
    }

    // `count` hex digits, into `value`.
    bool hex(Cursor &c, int count, uint32_t &value) {
        Cursor t = c;
        value = 0;
        for (int i = 0; i < count; ++i) {
            int d = digit_value(next(t), 16);
            if (d < 0)
                return false;
            value = value * 16 + static_cast<uint32_t>(d);
        }
        c = t;
        return true;
    }

    // After a "&", as html.unescape reads it: "#" and decimal digits or "x" and hex digits,
    // as many as there are, and a ";" if one follows; or the longest name of `html5` among
    // the first two or more of up to 32 characters (the ";" after them with all of them).
    bool reference(Cursor &c, Unit &made) {
        Cursor t = c;
        char32_t x = next(t);
        if (x == '#') {
            Cursor digits = t, after_x = t;
            int base = 10;
            char32_t y = next(after_x);
            if (y == 'x' || y == 'X') {
                base = 16;
                digits = after_x;
            }
            uint32_t value = 0;
            bool any = false;
            for (;;) {
                Cursor u = digits;
                int d = digit_value(next(u), base);
                if (d < 0)
                    break;
                value = grow(value, base, d);
                any = true;
                digits = u;
                // A reference it is now: what it read is used, and need not be kept.
                levels_[c.depth + 1].next = digits.index;
                if (c.depth > 0)
                    trim(c.depth);
            }
            if (!any)
                return false;
            Cursor u = digits;
            if (next(u) == ';')
                digits = u;
            c = digits;
            set(made, html_number(value));
            return true;
        }
        const Trie &names = refs_.html5;
        int node = 0, found = -1;
        Cursor at = c, best = c;
        bool whole = true;  // the run of name characters ended where the walk did
        for (int length = 1; length <= kLongestName; ++length) {
            Cursor u = at;
            char32_t ch = next(u);
            if (ch == kNothing || ch == '\t' || ch == '\n' || ch == '\f' || ch == ' ' ||
                ch == '<' || ch == '&' || ch == '#' || ch == ';')
                break;
            int child = names.child(node, ch);
            if (child < 0) {
                whole = false;
                break;
            }
            node = child;
            at = u;
            if (length >= 2 && names.node(node).has)
                found = node, best = at;
        }
        if (whole) {
            Cursor u = at;
            int child = next(u) == ';' ? names.child(node, ';') : -1;
            if (child >= 0 && names.node(child).has)
                found = child, best = u;
        }
        if (found < 0)
            return false;
        c = best;
        set(made, names.node(found).value[0], names.node(found).value[1]);
        return true;
    }

    // After a "%", as percent-decoding reads it: a character in UTF-8, one to four escapes;
    // U+FFFD for a byte that begins none, or a sequence cut short, at the deepest depth only
    // (the rest of a sequence may be spelled with escapes a depth further reads: "%C3%a&#x39;"
    // is "é" once the reference is read).
    bool percent(Cursor &c, Unit &made) {
        Cursor start = c;
        uint32_t byte;
        if (!hex(c, 2, byte))
            return false;
        uint32_t code;
        int more = utf8_lead(byte, code);
        for (int k = 0; k < more; ++k) {
            uint32_t next_byte;
            Cursor t = c;
            if (next(t) != '%' || !hex(t, 2, next_byte) || !utf8_follows(byte, k, next_byte)) {
                more = -1;
                break;
            }
            code = (code << 6) | (next_byte & 0x3F);
            c = t;
        }
        if (more < 0 && c.depth + 1 < kDepth) {
            c = start;
            return false;
        }
        set(made, more < 0 ? 0xFFFD : code);
        return true;
    }

    // After a "\", as JSON, JavaScript and Python read it.
    bool backslash(Cursor &c, Unit &made) {
        Cursor t = c;
        char32_t x = next(t);
        char32_t plain = short_escape(x);
        uint32_t value = 0;
        if (!plain) {
            switch (x) {
            case 'x':
                if (!hex(t, 2, value))
                    return false;
                plain = value;
                break;
            case 'U':
                if (!hex(t, 8, value) || value > 0x10FFFF)
                    return false;
                plain = value;
                break;
            case 'u': {
                Cursor u = t;
                if (next(u) == '{') {
                    bool any = false;
                    for (;;) {
                        Cursor v = u;
                        int d = digit_value(next(v), 16);
                        if (d < 0)
                            break;
                        value = grow(value, 16, d);
                        if (value >= kBeyond)
                            return false;
                        any = true;
                        u = v;
                    }
                    if (!any || next(u) != '}')
                        return false;
                    t = u;
                    plain = value;
                    break;
                }
                if (!hex(t, 4, value))
                    return false;
                plain = value;
                if (value >= 0xD800 && value <= 0xDBFF) {
                    Cursor v = t;
                    uint32_t low;
                    if (next(v) == '\\' && next(v) == 'u' && hex(v, 4, low) && low >= 0xDC00 &&
                        low <= 0xDFFF) {
                        plain = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
                        t = v;
                    }
                }
                break;
            }
            default:
                return false;
            }
        }
        c = t;
        set(made, plain);
        return true;
    }

    const Text &text_;
    const References &refs_;
    Budget &budget_;
    Level levels_[kDepth + 1];  // 1 to kDepth (levels_[0] unused: the text itself)
    Py_ssize_t keep_ = 0;
};

std::u32string code_points(nb::handle text) {
    Text view(text);
    std::u32string out(static_cast<size_t>(view.size()), U'\0');
    for (Py_ssize_t i = 0; i < view.size(); ++i)
        out[static_cast<size_t>(i)] = view[i];
    return out;
}

// What `make` gives, added to `forms` when it is a text; one that cannot be made (a lone
// surrogate has no UTF-8) adds nothing. An interrupt goes on.
template <typename Make>
void add_made(std::vector<nb::object> &forms, Make make) {
    nb::object made;
    auto failed = capture([&] { made = make(); });
    if (failed && !matches(*failed, PyExc_Exception))
        throw std::move(*failed);
    if (!failed && made.is_valid() && PyUnicode_Check(made.ptr()))
        forms.push_back(std::move(made));
}

// The texts a secret is found as: as given, in both Unicode normal forms (composed and
// decomposed), and each of those as its UTF-8 bytes read as Latin-1 (a UTF-8 page that came
// without a charset).
void add_targets(std::vector<Target> &out, nb::handle text, bool whole) {
    nb::object normalize = nb::module_::import_("unicodedata").attr("normalize");
    std::vector<nb::object> forms{nb::borrow(text)};
    for (const char *form : {"NFC", "NFD"})
        add_made(forms, [&] { return nb::object(normalize(form, text)); });
    size_t plain = forms.size();
    for (size_t i = 0; i < plain; ++i) {
        nb::object form = forms[i];
        add_made(forms, [&] {
            nb::object raw = form.attr("encode")("utf-8", "surrogateescape");
            return nb::object(raw.attr("decode")("latin-1"));
        });
    }
    for (const nb::object &form : forms) {
        Target target{code_points(form), whole};
        if (target.text.empty())
            continue;
        bool known = std::any_of(out.begin(), out.end(), [&](const Target &t) {
            return t.text == target.text && t.whole == target.whole;
        });
        if (!known)
            out.push_back(std::move(target));
    }
}

// The stretches [start, end) of a text that decode to a secret, in order.
using Stretches = List<std::pair<Py_ssize_t, Py_ssize_t>>;

// `plain` (a str) with each of `found` replaced by "***", made at once in its final size.
nb::object masked(nb::handle plain, const Stretches &found) {
    Text view(plain);
    Py_ssize_t length = 0;
    Py_UCS4 widest = '*';
    bool ascii = PyUnicode_IS_ASCII(plain.ptr());
    auto keep = [&](Py_ssize_t from, Py_ssize_t to) {
        length += to - from;
        for (Py_ssize_t i = from; i < to && !ascii; ++i)
            widest = std::max<Py_UCS4>(widest, view[i]);
    };
    Py_ssize_t done = 0;
    for (const auto &[start, end] : found) {  // (apart and in order)
        keep(done, start);
        length += 3;
        done = end;
    }
    keep(done, view.size());
    nb::object out = checked(PyUnicode_New(length, widest));
    int kind = PyUnicode_KIND(out.ptr());
    void *data = PyUnicode_DATA(out.ptr());
    Py_ssize_t at = 0;
    // (Written here: PyUnicode_CopyCharacters of 3.11 judges a Latin-1 stretch by the text's
    // first characters, not the stretch's.)
    auto copy = [&](Py_ssize_t from, Py_ssize_t to) {
        if (kind == view.kind()) {
            std::memcpy(static_cast<char *>(data) + at * kind,
                        static_cast<const char *>(view.data()) + from * kind,
                        static_cast<size_t>(to - from) * static_cast<size_t>(kind));
            at += to - from;
            return;
        }
        for (Py_ssize_t i = from; i < to; ++i, ++at)
            PyUnicode_WRITE(kind, data, at, view[i]);
    };
    done = 0;
    for (const auto &[start, end] : found) {
        copy(done, start);
        for (int k = 0; k < 3; ++k, ++at)
            PyUnicode_WRITE(kind, data, at, '*');
        done = end;
    }
    copy(done, view.size());
    return out;
}

// What stands in place of a text too costly to search: what it was and its size in UTF-8,
// nothing of its content.
nb::object withheld(nb::handle plain, const char *what) {
    Text view(plain);
    uint64_t bytes = 0;
    for (Py_ssize_t i = 0; i < view.size(); ++i) {
        char32_t c = view[i];
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    std::string shown = std::string("[") + what + " of " + std::to_string(bytes) +
                        " bytes was withheld: too costly to search for secrets]";
    return nb::str(shown.c_str());
}

// Finds the stretches of a text that decode to a secret; see "reading escapes" above.
class Hider {
  public:
    // `what` names a text that is withheld ("a message").
    Hider(const std::vector<nb::object> &secrets, const std::vector<nb::object> &names,
          const char *what = "a message")
        : what_(what) {
        take(secrets, false);
        take(names, true);
        if (targets_.empty())
            return;
        for (const Target &target : targets_)
            if (target.whole)
                longest_name_ = std::max(longest_name_, target.text.size());
        refs_ = &references();
        for (const Target &target : targets_)
            mark_start(target.text[0]);
        for (char32_t c : {U'%', U'&', U'\\', U'+'})
            mark_start(c);
    }

    bool empty() const { return targets_.empty(); }

    // Whether a secret stands in the text `text` (or may: a text too costly to search counts
    // as showing one).
    bool shows(nb::handle text) const {
        if (empty())
            return false;
        nb::object plain = exact(text);
        bool shown = true;
        try {
            shown = !stretches(plain, true).empty();
        } catch (const TooCostly &) {
            shown = true;
        }
        return shown;
    }

    // The text `text` with every stretch that decodes to a secret replaced by "***" (stretches
    // that overlap as one), the rest as it was; a text too costly to search is withheld whole.
    nb::object hide(nb::handle text) const {
        if (empty())
            return nb::borrow(text);
        nb::object plain = exact(text);
        Stretches found;
        bool costly = false;
        try {
            found = stretches(plain, false);
        } catch (const TooCostly &) {
            costly = true;
        }
        if (costly)
            return withheld(plain, what_);
        if (found.empty())
            return plain;
        return masked(plain, found);
    }

  private:
    void take(const std::vector<nb::object> &secrets, bool whole) {
        for (const nb::object &secret : secrets) {
            std::vector<nb::object> texts;
            add_texts(texts, secret);
            for (const nb::object &text : texts)
                add_targets(targets_, text, whole);
        }
    }

    void mark_start(char32_t c) {
        if (c < 256)
            low_starts_[c] = true;
        else
            add_unique(high_starts_, c);
        if (c == ' ')
            mark_start(0xA0);
    }

    bool may_start(char32_t c) const {
        if (c < 256)
            return low_starts_[c];
        return std::find(high_starts_.begin(), high_starts_.end(), c) != high_starts_.end();
    }

    // The first position from `from` on where a secret may begin: its first character, or
    // one that opens an escape.
    Py_ssize_t next_start(const Text &view, Py_ssize_t from) const {
        Py_ssize_t n = view.size();
        switch (view.kind()) {
        case PyUnicode_1BYTE_KIND: {
            const Py_UCS1 *data = static_cast<const Py_UCS1 *>(view.data());
            while (from < n && !low_starts_[data[from]])
                ++from;
            return from;
        }
        case PyUnicode_2BYTE_KIND: {
            const Py_UCS2 *data = static_cast<const Py_UCS2 *>(view.data());
            while (from < n && !may_start(data[from]))
                ++from;
            return from;
        }
        default: {
            const Py_UCS4 *data = static_cast<const Py_UCS4 *>(view.data());
            while (from < n && !may_start(data[from]))
                ++from;
            return from;
        }
        }
    }

    // `text` (a str) as a plain str.
    static nb::object exact(nb::handle text) {
        if (PyUnicode_CheckExact(text.ptr()))
            return nb::borrow(text);
        return checked(PyUnicode_FromObject(text.ptr()));
    }

    // Where a reading of `target` that starts at `start` can end, into `ends` (ascending);
    // `at` are working lists.
    static void ends_of(Decoder &decoder, Py_ssize_t start, const std::u32string &target,
                        List<Py_ssize_t> &ends, List<Py_ssize_t> (&at)[3]) {
        ends.clear();
        size_t length = target.size();
        // The ways that have read k characters of the target, for k, k + 1 and k + 2 (a
        // reading of two code points moves on by two).
        for (auto &list : at)
            list.clear();
        at[0].push_back(start);
        for (size_t k = 0; k < length; ++k) {
            List<Py_ssize_t> &now = at[k % 3];
            // (`now` grows while it is read: a reference read as nothing between two
            // characters of the target moves a way on without a character.)
            for (size_t w = 0; w < now.size(); ++w)
                for (Reading r : decoder.read(now[w], kDepth)) {
                    if (r.first == kNothing) {
                        if (k > 0 && now.size() < kNothingInARow)
                            add_unique(now, r.end);
                        continue;
                    }
                    if (!stands_for(r.first, target[k]))
                        continue;
                    if (!r.second)
                        add_unique(at[(k + 1) % 3], r.end);
                    else if (k + 1 < length && stands_for(r.second, target[k + 1]))
                        add_unique(at[(k + 2) % 3], r.end);
                }
            now.clear();
            if (at[(k + 1) % 3].empty() && at[(k + 2) % 3].empty())
                return;
        }
        ends = at[length % 3];
        std::sort(ends.begin(), ends.end());
    }

    // Whether the name a way of reading finds from `start` to `end` stands whole in the page's
    // own reading (its deepest depth): a run of its units from `start` to `end` reads as a
    // name, and the characters read beside it are no letter, digit, "_", "-" or ".".
    bool stands_whole(Page &page, Py_ssize_t start, Py_ssize_t end) const {
        if (!page.boundary(kDepth, start) || !page.boundary(kDepth, end) ||
            !is_name(page.reads(kDepth, start, end, longest_name_)))
            return false;
        char32_t before = page.before(kDepth, start), after = page.after(kDepth, end);
        return !(before != kNothing && is_word(before)) && !(after != kNothing && is_word(after));
    }

    bool is_name(const std::u32string &read) const {
        for (const Target &target : targets_) {
            if (!target.whole || target.text.size() != read.size())
                continue;
            bool same = true;
            for (size_t k = 0; k < read.size() && same; ++k)
                same = stands_for(read[k], target.text[k]);
            if (same)
                return true;
        }
        return false;
    }

    // A text this long is searched without the interpreter lock (the search reads only the
    // text, which cannot change, and C++ data).
    static constexpr Py_ssize_t kLongText = 1 << 16;

    // The stretches [start, end) of `text` (a str) that decode to a secret, in order, those
    // that overlap joined; only the first when `first_only`.
    // (The budget is the search's alone: what it returns outlives it and is freed uncounted.)
    Stretches stretches(nb::handle text, bool first_only) const {
        Text view(text);
        Budget budget(view.size());
        if (view.size() < kLongText)
            return search(view, first_only, budget);
        return unlocked([&] { return search(view, first_only, budget); });
    }

    Stretches search(const Text &view, bool first_only, Budget &budget) const {
        Stretches found;
        Py_ssize_t n = view.size();
        std::optional<Decoder> decoder;
        std::optional<Page> page;
        auto page_at = [&](Py_ssize_t p) -> Page & {
            if (!page)
                page.emplace(view, *refs_, budget);
            page->move_to(p);
            return *page;
        };
        List<Py_ssize_t> ends, at[3];
        List<char32_t> firsts;
        for (Py_ssize_t i = next_start(view, 0); i < n; i = next_start(view, i + 1)) {
            if (!decoder)
                decoder.emplace(view, *refs_, budget);
            decoder->forget_before(i);
            firsts.clear();
            for (Reading r : decoder->read(i, kDepth))
                add_unique(firsts, r.first);
            Py_ssize_t best = -1;
            for (const Target &target : targets_) {
                char32_t want = target.text[0];
                if (std::none_of(firsts.begin(), firsts.end(),
                                 [want](char32_t c) { return stands_for(c, want); }))
                    continue;
                ends_of(*decoder, i, target.text, ends, at);
                if (ends.empty())
                    continue;
                if (!target.whole) {
                    best = std::max(best, ends.back());
                    continue;
                }
                for (auto end = ends.rbegin(); end != ends.rend() && *end > best; ++end)
                    if (stands_whole(page_at(i), i, *end)) {
                        best = *end;
                        break;
                    }
            }
            if (best <= i)
                continue;
            // The mask takes whole every escape of the page's reading that it overlaps.
            Page &read = page_at(i);
            Py_ssize_t from = read.unit_at(kDepth, i).first;
            if (best < n && !read.boundary(kDepth, best))
                best = read.unit_at(kDepth, best).second;
            if (!found.empty() && from < found.back().second)
                found.back().second = std::max(found.back().second, best);
            else
                found.emplace_back(from, best);
            if (first_only)
                break;
        }
        return found;
    }

    const char *what_;
    std::vector<Target> targets_;
    size_t longest_name_ = 0;
    const References *refs_ = nullptr;
    bool low_starts_[256] = {};
    std::vector<char32_t> high_starts_;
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
                  const std::vector<nb::object> &names, const char *what) {
    Hider hider(secrets, names, what);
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
                      const std::vector<nb::object> &names, const char *what) {
    Hider hider(secrets, names, what);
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
