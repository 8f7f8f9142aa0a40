/*
 * Turns a pickled Python value into text without importing or calling anything the input names.
 * Reader::run feeds one opcode at a time to step, which builds nodes in a growing table and works
 * on a stack, a list of marks and a memo that hold indices into that table. Indices let a value be
 * shared, changed after it was stored, or contain itself. Once STOP leaves a single value, run
 * returns text as it is and hands anything else to Renderer, which writes it in the style of
 * Python's repr. Any error ends the run, so no partial text comes out.
 */
#include "store/pickle.h"

#include "unicode_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kalvero_server {

namespace {

// One node of the decoded value. The kind decides which field counts: flag for boolean, number for
// floating, chars or items for the others. Children are indices into Reader's table, not pointers,
// so they survive its growth and can form cycles.
struct Value {
    enum class Kind { none, boolean, integer, floating, text, bytes, bytearray, list, tuple, dict, set, frozenset };
    Kind kind = Kind::none;
    bool flag = false;
    double number = 0;
    // integer: decimal digits with an optional leading "-"; text: UTF-8;
    // bytes and bytearray: the raw bytes.
    std::string chars;
    // list, tuple, set, frozenset: the members; dict: key and value in turn.
    std::vector<std::size_t> items;
};

using Kind = Value::Kind;

Value make(Kind kind) {
    Value v;
    v.kind = kind;
    return v;
}

Value make_flag(bool flag) {
    Value v = make(Kind::boolean);
    v.flag = flag;
    return v;
}

Value make_chars(Kind kind, std::string chars) {
    Value v = make(kind);
    v.chars = std::move(chars);
    return v;
}

Value make_float(double d) {
    Value v = make(Kind::floating);
    v.number = d;
    return v;
}

// Offsets count from 0 at the start of the input. Reader::fail passes the start of the current
// opcode; run passes its read position for truncated or trailing input.
Error failure(std::size_t offset, std::string_view what) {
    return Error(fmt::format("{} at byte {}", what, offset));
}

// Decimal text of a little-endian two's-complement integer.
std::string decimal_of_twos_complement(std::string_view le) {
    // Pickle may write zero as an integer of no bytes. This return also guarantees a last byte for
    // the sign test and at least one chunk below.
    if (le.empty()) return "0";
    const bool negative = (static_cast<unsigned char>(le.back()) & 0x80) != 0;
    std::vector<std::uint8_t> magnitude(le.begin(), le.end());
    if (negative) {
        // Two's complement: invert and add one.
        unsigned carry = 1;
        // The carry starts at 1 and runs from the lowest byte up. For the bytes 00 ff (-256), ~00
        // + 1 = 0x100 stores 00 and carries 1, then ~ff + 1 stores 01, giving the magnitude 0x0100
        // = 256.
        for (auto& b : magnitude) {
            unsigned v = static_cast<std::uint8_t>(~b) + carry;
            b = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
    }
    // Base-2^32 limbs, most significant first, divided by 10^9 repeatedly.
    std::vector<std::uint32_t> limbs((magnitude.size() + 3) / 4, 0);
    // Byte i goes into limb i / 4 counted from the end. With 5 bytes there are two limbs: bytes 0
    // to 3 fill limbs[1] and byte 4 becomes the low byte of limbs[0].
    for (std::size_t i = 0; i < magnitude.size(); ++i) {
        limbs[limbs.size() - 1 - i / 4] |= static_cast<std::uint32_t>(magnitude[i]) << (8 * (i % 4));
    }
    std::vector<std::uint32_t> chunks;  // base 10^9, least significant first
    std::size_t first = 0;
    while (first < limbs.size()) {
        // One long division of the whole number by 10^9, the remainder being the next chunk. As
        // rest stays below 10^9, each quotient fits 32 bits. For 2^32 the limbs {1, 0} become {0,
        // 4} with the remainder 294967296; the next pass yields 4, and the two chunks join to
        // 4294967296.
        std::uint64_t rest = 0;
        for (std::size_t i = first; i < limbs.size(); ++i) {
            std::uint64_t cur = (rest << 32) | limbs[i];
            limbs[i] = static_cast<std::uint32_t>(cur / 1000000000u);
            rest = cur % 1000000000u;
        }
        chunks.push_back(static_cast<std::uint32_t>(rest));
        while (first < limbs.size() && limbs[first] == 0) ++first;
    }
    std::string out = negative ? "-" : "";
    out += std::to_string(chunks.back());
    // Chunks below the top one need their leading zeros: 10^9 is held as {0, 1} and must print as
    // 1 followed by nine zeros, not as "10".
    for (std::size_t i = chunks.size() - 1; i-- > 0;) out += fmt::format("{:09}", chunks[i]);
    return out == "-0" ? "0" : out;
}

// A decimal literal of a protocol-0 opcode: optional sign, digits.
std::optional<std::string> normalised_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Catches an empty literal as well as a lone sign.
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
    // Zero drops its sign here, so "-000" gives "0", while "-007" goes on to give "-7". Integers
    // from either kind of opcode thus end up in the same form.
    if (text == "0") return std::string("0");
    std::string out;
    out.reserve(text.size() + 1);
    if (negative) out.push_back('-');
    out.append(text);
    return out;
}

// Encodes one code point without checking it: callers must keep out surrogates and values above
// 0x10FFFF. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Accepts upper and lower case and gives nothing on any other character. Callers pass 2, 4 or 8
// digits; more than 8 would shift the leading ones out of a 32-bit value.
std::optional<unsigned> hex_value(std::string_view digits) {
    unsigned v = 0;
    for (char c : digits) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    return v;
}

// Protocol 0's text form: Latin-1 bytes with \uXXXX and \UXXXXXXXX escapes.
std::optional<std::string> decode_raw_unicode_escape(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 1 < in.size() && (in[i + 1] == 'u' || in[i + 1] == 'U')) {
            const std::size_t n = in[i + 1] == 'u' ? 4 : 8;
            // An escape with too few digits left is an error, not literal text.
            if (i + 2 + n > in.size()) return std::nullopt;
            auto cp = hex_value(in.substr(i + 2, n));
            // Surrogates have no valid UTF-8 form, and a \U escape can exceed the last code point,
            // so both are refused before append_utf8, which does not look.
            if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
            append_utf8(out, *cp);
            i += 1 + n;
        } else {
            // A Latin-1 byte is its own code point, so E9 becomes the UTF-8 pair C3 A9. A
            // backslash not followed by u or U comes through here unchanged.
            append_utf8(out, static_cast<unsigned char>(in[i]));
        }
    }
    return out;
}

// Protocol 0's quoted Python 2 string; Python 3 reads it as ASCII text.
std::optional<std::string> decode_quoted_string(std::string_view in) {
    // The length test keeps a single quote character from serving as both the opening and the
    // closing one.
    if (in.size() < 2 || (in[0] != '\'' && in[0] != '"') || in.back() != in[0]) return std::nullopt;
    in = in.substr(1, in.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\\') {
            // With the quotes removed, a backslash at the very end has nothing to escape.
            if (++i >= in.size()) return std::nullopt;
            switch (in[i]) {
                case '\\': c = '\\'; break;
                case '\'': c = '\''; break;
                case '"': c = '"'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'x': {
                    // Here i stands on the x, so both i + 1 and i + 2 must still be inside the
                    // text.
                    if (i + 2 >= in.size()) return std::nullopt;
                    auto v = hex_value(in.substr(i + 1, 2));
                    if (!v) return std::nullopt;
                    // This can yield a byte of 0x80 or more; the caller's ASCII check runs on the
                    // decoded text and refuses it.
                    c = static_cast<char>(*v);
                    i += 2;
                    break;
                }
                default: return std::nullopt;
            }
        }
        out += c;
    }
    return out;
}

bool ascii_only(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The pickle stack machine, good for one run. Two invariants hold between steps: pos_ never
// exceeds the input size, and the last mark never exceeds the stack size. The bounds checks and
// iterator arithmetic below rely on them, so an opcode that shrinks the stack must respect the
// last mark.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    Result<std::string> run();

private:
    // Input access; each fails when the input ends first.
    Result<std::string_view> take(std::uint64_t n);
    Result<std::uint64_t> take_le(std::size_t n);
    Result<std::string_view> take_line();

    Result<void> step(unsigned char op);
    std::size_t add(Value v);
    Result<void> push_new(Value v) {
        stack_.push_back(add(std::move(v)));
        return {};
    }
    Result<std::size_t> pop();
    Result<std::vector<std::size_t>> pop_to_mark();
    Result<void> memo_put(std::uint64_t key);
    Result<void> memo_get(std::uint64_t key);
    Result<void> push_text(std::string text);
    Result<void> push_integer_le(std::uint64_t n);
    Result<Value*> top_container(Kind kind, std::size_t below = 0);
    Result<void> add_to(Value& target, std::vector<std::size_t> items);

    // Reports the start of the opcode, even when the failure shows up while reading its argument.
    Error fail(std::string_view what) const { return failure(op_at_, what); }

    std::string_view in_;
    std::size_t pos_ = 0;
    // Set by run before the opcode byte is consumed.
    std::size_t op_at_ = 0;
    bool stopped_ = false;
    // Append-only while reading: popping a value removes just its index from the stack, so indices
    // kept in the memo or in containers stay valid.
    std::vector<Value> values_;
    std::vector<std::size_t> stack_;
    // Stack sizes at the time of each MARK, innermost last. A mark of 3 means that the items from
    // stack_[3] up belong to it.
    std::vector<std::size_t> marks_;
    std::unordered_map<std::uint64_t, std::size_t> memo_;
};

// Compares n with what is left instead of adding it to pos_, because an 8-byte length from the
// input could overflow the sum. The returned view points into the input and copies nothing.
Result<std::string_view> Reader::take(std::uint64_t n) {
    if (n > in_.size() - pos_) return fail(fmt::format("length {} reaches past the end of the input", n));
    auto out = in_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
}

// Callers ask for at most 8 bytes; more would shift beyond the 64-bit result.
Result<std::uint64_t> Reader::take_le(std::size_t n) {
    if (n > in_.size() - pos_) return fail("argument reaches past the end of the input");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
}

// The returned line leaves out the newline, but pos_ moves past it.
Result<std::string_view> Reader::take_line() {
    auto end = in_.find('\n', pos_);
    if (end == std::string_view::npos) return fail("line reaches past the end of the input");
    auto line = in_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return line;
}

std::size_t Reader::add(Value v) {
    values_.push_back(std::move(v));
    return values_.size() - 1;
}

// Items under the last mark are out of reach: when the mark equals the stack size, nothing has
// been pushed since, and the pop fails as on an empty stack.
Result<std::size_t> Reader::pop() {
    if (stack_.empty() || (!marks_.empty() && marks_.back() == stack_.size())) return fail("stack underflow");
    auto v = stack_.back();
    stack_.pop_back();
    return v;
}

// Returns the items in the order they were pushed and removes the mark with them, which brings the
// enclosing mark back into force.
Result<std::vector<std::size_t>> Reader::pop_to_mark() {
    if (marks_.empty()) return fail("no mark on the stack");
    std::vector<std::size_t> items(stack_.begin() + static_cast<long>(marks_.back()), stack_.end());
    stack_.resize(marks_.back());
    marks_.pop_back();
    return items;
}

// Stores the index, not a copy, and leaves the value on the stack. A list memoised while empty
// therefore shows its later items through the memo too. Storing under a key again replaces the
// entry.
Result<void> Reader::memo_put(std::uint64_t key) {
    if (stack_.empty()) return fail("memo store with an empty stack");
    memo_[key] = stack_.back();
    return {};
}

Result<void> Reader::memo_get(std::uint64_t key) {
    auto found = memo_.find(key);
    if (found == memo_.end()) return fail(fmt::format("memo key {} not found", key));
    stack_.push_back(found->second);
    return {};
}

// Text from the input enters the table through here, so Renderer can rely on valid UTF-8.
Result<void> Reader::push_text(std::string text) {
    if (!qrt_common::is_valid_utf8(text)) return fail("text is not valid UTF-8");
    return push_new(make_chars(Kind::text, std::move(text)));
}

// The conversion to decimal takes time quadratic in the length, so the limit is applied before any
// byte is taken. Integers written as decimal lines skip this, as they stay text.
Result<void> Reader::push_integer_le(std::uint64_t n) {
    if (n > max_pickle_int_bytes) return fail(fmt::format("integer of {} bytes is too large", n));
    auto bytes = take(n);
    if (!bytes) return bytes.error();
    return push_new(make_chars(Kind::integer, decimal_of_twos_complement(*bytes)));
}

// The pointer leads into values_ and lasts only until the next add, which may move the table. Push
// new values first, then ask for the container.
Result<Value*> Reader::top_container(Kind kind, std::size_t below) {
    if (stack_.size() <= below) return fail("stack underflow");
    auto& v = values_[stack_[stack_.size() - 1 - below]];
    if (v.kind != kind) return fail("wrong type of container");
    return &v;
}

// Decides by the kind of the value alone.
bool hashable(const Value& v) {
    return v.kind != Kind::list && v.kind != Kind::dict && v.kind != Kind::set && v.kind != Kind::bytearray;
}

// Checks all items before inserting, so a failure leaves the target as it was. The even count
// matters later: Renderer tells keys from values by whether their position is even or odd.
Result<void> Reader::add_to(Value& target, std::vector<std::size_t> items) {
    if (target.kind == Kind::dict && items.size() % 2 != 0) return fail("odd number of dictionary items");
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool is_key = target.kind == Kind::set || target.kind == Kind::frozenset ||
                            (target.kind == Kind::dict && i % 2 == 0);
        if (is_key && !hashable(values_[items[i]])) return fail("unhashable key");
    }
    target.items.insert(target.items.end(), items.begin(), items.end());
    return {};
}

// Carries out one opcode, whose byte run has already consumed. Arguments are read from the input
// first, then the stack changes.
Result<void> Reader::step(unsigned char op) {
    switch (op) {
        case 0x80: {  // PROTO
            auto v = take_le(1);
            if (!v) return v.error();
            if (*v > 5) return fail(fmt::format("unsupported pickle protocol {}", *v));
            return {};
        }
        case 0x95: {  // FRAME: a length prefix for what follows; nothing to build
            auto n = take_le(8);
            if (!n) return n.error();
            // Only checks that the frame fits; pos_ stays at its start, and run reads the opcodes
            // inside like any others.
            if (*n > in_.size() - pos_) return fail("frame reaches past the end of the input");
            return {};
        }
        // Only raises the flag; run leaves its loop and then checks what is left on the stack and
        // in the input.
        case '.': stopped_ = true; return {};
        case '(': marks_.push_back(stack_.size()); return {};
        case '0':
            // POP directly after a MARK removes the mark itself rather than the value beneath it.
            if (!marks_.empty() && marks_.back() == stack_.size()) {
                marks_.pop_back();
                return {};
            }
            if (auto v = pop(); !v) return v.error();
            return {};
        case '1': if (auto v = pop_to_mark(); !v) return v.error(); return {};
        case '2':
            if (stack_.empty()) return fail("stack underflow");
            // Copies the index, so both stack entries are the same value and a change through one
            // shows in the other.
            stack_.push_back(stack_.back());
            return {};
        case 'N': return push_new(make(Kind::none));
        case 0x88: return push_new(make_flag(true));
        case 0x89: return push_new(make_flag(false));
        case 'I': {
            auto line = take_line();
            if (!line) return line.error();
            // The early protocols write booleans as integer lines with two digits: "I01" is True,
            // while "I1" is the number 1.
            if (*line == "01" || *line == "00") return push_new(make_flag(*line == "01"));
            auto digits = normalised_decimal(*line);
            if (!digits) return fail("invalid integer literal");
            return push_new(make_chars(Kind::integer, *digits));
        }
        case 'L': {
            auto line = take_line();
            if (!line) return line.error();
            auto text = *line;
            if (!text.empty() && text.back() == 'L') text.remove_suffix(1);
            auto digits = normalised_decimal(text);
            if (!digits) return fail("invalid integer literal");
            return push_new(make_chars(Kind::integer, *digits));
        }
        case 'J': {
            auto v = take_le(4);
            if (!v) return v.error();
            // This argument is signed: the bytes ff ff ff ff give -1. The one-byte and two-byte
            // forms below are unsigned, so ff there is 255.
            return push_new(make_chars(Kind::integer, std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)))));
        }
        case 'K':
        case 'M': {
            auto v = take_le(op == 'K' ? 1 : 2);
            if (!v) return v.error();
            return push_new(make_chars(Kind::integer, std::to_string(*v)));
        }
        case 0x8a: {
            auto n = take_le(1);
            if (!n) return n.error();
            return push_integer_le(*n);
        }
        case 0x8b: {
            auto n = take_le(4);
            if (!n) return n.error();
            // The four-byte length is signed in the format; the top bit would make it negative.
            if (*n & 0x80000000u) return fail("negative length");
            return push_integer_le(*n);
        }
        case 'F': {
            auto line = take_line();
            if (!line) return line.error();
            double d = 0;
            auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), d);
            // The whole line must be used up, so "1.5x" fails, as does a number out of range for a
            // double. The parsing does not depend on the locale.
            if (ec != std::errc() || end != line->data() + line->size()) return fail("invalid float literal");
            return push_new(make_float(d));
        }
        case 'G': {
            auto bytes = take(8);
            if (!bytes) return bytes.error();
            std::uint64_t bits = 0;
            // Unlike the integers, this double is big-endian, so the first byte ends up on top: 3f
            // f8 and six zero bytes give 1.5.
            for (char c : *bytes) bits = (bits << 8) | static_cast<unsigned char>(c);
            double d;
            static_assert(sizeof d == sizeof bits);
            std::memcpy(&d, &bits, sizeof d);
            return push_new(make_float(d));
        }
        case 'S': {
            auto line = take_line();
            if (!line) return line.error();
            auto text = decode_quoted_string(*line);
            if (!text) return fail("invalid quoted string");
            if (!ascii_only(*text)) return fail("non-ASCII byte in a Python 2 string");
            return push_text(std::move(*text));
        }
        case 'T':
        case 'U': {
            auto n = take_le(op == 'T' ? 4 : 1);
            if (!n) return n.error();
            if (op == 'T' && (*n & 0x80000000u)) return fail("negative length");
            auto bytes = take(*n);
            if (!bytes) return bytes.error();
            if (!ascii_only(*bytes)) return fail("non-ASCII byte in a Python 2 string");
            return push_text(std::string(*bytes));
        }
        case 'V': {
            auto line = take_line();
            if (!line) return line.error();
            auto text = decode_raw_unicode_escape(*line);
            if (!text) return fail("invalid escape in text");
            return push_text(std::move(*text));
        }
        case 'X':
        case 0x8c:
        case 0x8d:
        case 'B':
        case 'C':
        case 0x8e:
        case 0x96: {
            const std::size_t width = (op == 0x8c || op == 'C') ? 1 : (op == 'X' || op == 'B') ? 4 : 8;
            auto n = take_le(width);
            if (!n) return n.error();
            auto bytes = take(*n);
            if (!bytes) return bytes.error();
            if (op == 'X' || op == 0x8c || op == 0x8d) return push_text(std::string(*bytes));
            return push_new(make_chars(op == 0x96 ? Kind::bytearray : Kind::bytes, std::string(*bytes)));
        }
        case ']': return push_new(make(Kind::list));
        case ')': return push_new(make(Kind::tuple));
        case '}': return push_new(make(Kind::dict));
        case 0x8f: return push_new(make(Kind::set));
        case 'l':
        case 't':
        case 'd':
        case 0x91: {
            auto items = pop_to_mark();
            if (!items) return items.error();
            // The value is still local while it is filled and enters the table only once its items
            // have passed the checks.
            Value v = make(op == 'l' ? Kind::list : op == 't' ? Kind::tuple : op == 'd' ? Kind::dict : Kind::frozenset);
            if (auto r = add_to(v, std::move(*items)); !r) return r;
            return push_new(std::move(v));
        }
        case 0x85:
        case 0x86:
        case 0x87: {
            // The opcodes 0x85, 0x86 and 0x87 take 1, 2 and 3 items without a mark of their own,
            // but may not reach below an open one: with a mark at 2 and 3 entries on the stack,
            // 0x86 needs 4 and fails.
            const std::size_t n = op - 0x84u;
            if (stack_.size() < n + (marks_.empty() ? 0 : marks_.back())) return fail("stack underflow");
            Value v = make(Kind::tuple);
            v.items.assign(stack_.end() - static_cast<long>(n), stack_.end());
            stack_.resize(stack_.size() - n);
            return push_new(std::move(v));
        }
        case 'a':
        case 's': {
            const std::size_t n = op == 'a' ? 1 : 2;
            std::vector<std::size_t> items;
            for (std::size_t i = 0; i < n; ++i) {
                auto v = pop();
                if (!v) return v.error();
                // Pops come in reverse, so each goes to the front: for 's' the value is popped
                // first, then the key, and items ends as key, value.
                items.insert(items.begin(), *v);
            }
            auto target = top_container(op == 'a' ? Kind::list : Kind::dict);
            if (!target) return target.error();
            return add_to(**target, std::move(items));
        }
        case 'e':
        case 'u':
        case 0x90: {
            // The items must come off first; only then is the container that lay under the mark on
            // top of the stack.
            auto items = pop_to_mark();
            if (!items) return items.error();
            auto target = top_container(op == 'e' ? Kind::list : op == 'u' ? Kind::dict : Kind::set);
            if (!target) return target.error();
            return add_to(**target, std::move(*items));
        }
        case 'p':
        case 'g': {
            auto line = take_line();
            if (!line) return line.error();
            std::uint64_t key = 0;
            auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), key);
            // The key is unsigned, so a minus sign fails here too.
            if (ec != std::errc() || end != line->data() + line->size()) return fail("invalid memo key");
            return op == 'p' ? memo_put(key) : memo_get(key);
        }
        case 'q':
        case 'r':
        case 'h':
        case 'j': {
            auto key = take_le(op == 'q' || op == 'h' ? 1 : 4);
            if (!key) return key.error();
            return op == 'q' || op == 'r' ? memo_put(*key) : memo_get(*key);
        }
        // Carries no key: the number of entries so far is the next one, so the first value gets 0
        // and the second 1.
        case 0x94: return memo_put(memo_.size());
        case 'c':
        case 0x93:
        // Refused as soon as the opcode is seen, before any module or class name is read. Together
        // with the refusals below, this limits the result to the plain kinds listed in Value.
        case 'i': return fail("class references are refused");
        case 'R':
        case 'b':
        case 'o':
        case 0x81:
        case 0x92: return fail("object construction is refused");
        case 'P':
        case 'Q': return fail("persistent ids are refused");
        case 0x82:
        case 0x83:
        case 0x84: return fail("extension codes are refused");
        case 0x97:
        case 0x98: return fail("out-of-band buffers are refused");
        default: return fail(fmt::format("unknown opcode 0x{:02x}", op));
    }
}

// Python's repr of a float: the shortest digits that read back, in
// positional form for exponents from -4 to 15, else scientific.
std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same value.
    // The scientific form always has one digit before the point, which the steps below rely on.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const bool negative = sci[0] == '-';
    if (negative) sci.remove_prefix(1);
    const auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    const int exponent = std::stoi(std::string(sci.substr(e_at + 1)));
    const std::string_view d = digits;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // 0.00012 arrives as 1.2e-04: the digits "12" and exponent -4 call for three zeros
            // after the point.
            return fmt::format("{}0.{}{}", negative ? "-" : "", std::string(static_cast<std::size_t>(-exponent - 1), '0'), d);
        }
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        // All digits are before the point, so zeros fill up to it and ".0" marks a float: 1500 has
        // the digits "15" and whole 4, giving "1500.0". For 1.5, whole is 1 and the digits are
        // split instead.
        if (whole >= d.size()) {
            return fmt::format("{}{}{}.0", negative ? "-" : "", d, std::string(whole - d.size(), '0'));
        }
        return fmt::format("{}{}.{}", negative ? "-" : "", d.substr(0, whole), d.substr(whole));
    }
    // The exponent gets at least two digits and the point appears only with more than one digit:
    // 1e+16, but 1.5e-07.
    return fmt::format("{}{}{}{}e{}{:02}", negative ? "-" : "", d.substr(0, 1), d.size() > 1 ? "." : "", d.substr(1),
                       exponent < 0 ? '-' : '+', std::abs(exponent));
}

void quote_into(std::string& out, std::string_view s, bool is_bytes) {
    // Double quotes are used only when the text has a single quote and no double one, as in
    // "it's". With both present, single quotes are used and those inside are escaped.
    const bool double_quote = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
    const char q = double_quote ? '"' : '\'';
    if (is_bytes) out += 'b';
    out += q;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\' || c == static_cast<unsigned char>(q)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f || (is_bytes && c >= 0x80)) out += fmt::format("\\x{:02x}", c);
        else if (!is_bytes && c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            // C1 control characters, which Python shows escaped.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[++i]));
        } else out += static_cast<char>(c);
    }
    out += q;
}

// Writes values from a finished table. It keeps a reference, and busy_ is sized once, so the table
// must outlive it and must not grow meanwhile.
class Renderer {
public:
    explicit Renderer(const std::vector<Value>& values) : values_(values), busy_(values.size(), false) {}

    Result<void> render(std::size_t index, std::size_t depth, std::string& out);

private:
    const std::vector<Value>& values_;
    std::vector<bool> busy_;  // being rendered: a reference back to it is a cycle
};

Result<void> Renderer::render(std::size_t index, std::size_t depth, std::string& out) {
    // Checked before each value is written. A shared value is written out at every use, so a small
    // pickle of nested pairs could otherwise double its text at each level. The depth limit below
    // bounds the recursion.
    if (out.size() > max_pickle_text_bytes) return Error("value is too large to render");
    if (depth > max_pickle_depth) return Error("value is nested too deeply");
    const Value& v = values_[index];
    switch (v.kind) {
        case Kind::none: out += "None"; return {};
        case Kind::boolean: out += v.flag ? "True" : "False"; return {};
        case Kind::integer: out += v.chars; return {};
        case Kind::floating: out += float_text(v.number); return {};
        case Kind::text: quote_into(out, v.chars, false); return {};
        case Kind::bytes: quote_into(out, v.chars, true); return {};
        case Kind::bytearray:
            out += "bytearray(";
            quote_into(out, v.chars, true);
            out += ')';
            return {};
        default: break;
    }
    // A list that holds itself comes out as [[...]]: the outer call marks it busy and the inner
    // one stops here.
    if (busy_[index]) {
        out += v.kind == Kind::list ? "[...]" : v.kind == Kind::dict ? "{...}" : "...";
        return {};
    }
    const bool empty = v.items.empty();
    const char* open = "[";
    const char* close = "]";
    switch (v.kind) {
        // A tuple of one needs the trailing comma, (1,), since (1) would read as a plain number.
        case Kind::tuple: open = "("; close = v.items.size() == 1 ? ",)" : ")"; break;
        case Kind::dict: open = "{"; close = "}"; break;
        case Kind::set: open = empty ? "set(" : "{"; close = empty ? ")" : "}"; break;
        case Kind::frozenset: open = empty ? "frozenset(" : "frozenset({"; close = empty ? ")" : "})"; break;
        default: break;
    }
    busy_[index] = true;
    out += open;
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += (v.kind == Kind::dict && i % 2 == 1) ? ": " : ", ";
        if (auto r = render(v.items[i], depth + 1, out); !r) return r;
    }
    out += close;
    // Cleared on the way out, so a value used twice side by side is written in full both times and
    // only a true cycle is shortened.
    busy_[index] = false;
    return {};
}

Result<std::string> Reader::run() {
    if (in_.size() > max_pickle_bytes) return Error(fmt::format("pickle of {} bytes is too large", in_.size()));
    while (!stopped_) {
        // Reaching the end is an error even after a complete value, because the stream has to
        // finish with STOP.
        if (pos_ >= in_.size()) return failure(pos_, "pickle data was truncated");
        op_at_ = pos_;
        const auto op = static_cast<unsigned char>(in_[pos_++]);
        if (auto r = step(op); !r) return r.error();
    }
    if (pos_ != in_.size()) return failure(pos_, "trailing bytes after the pickled value");
    if (stack_.size() != 1 || !marks_.empty()) return failure(op_at_, "STOP without exactly one value");
    const Value& top = values_[stack_.back()];
    // Text at the top is returned without quotes or escapes; text inside a container gets both.
    if (top.kind == Kind::text) return Result<std::string>(boost::system::in_place_value, top.chars);
    std::string out;
    Renderer renderer(values_);
    if (auto r = renderer.render(stack_.back(), 0, out); !r) return r.error();
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace

// The input has to stay alive just for this call, as the result owns its characters.
Result<std::string> unpickle_to_text(std::string_view bytes) { return Reader(bytes).run(); }

}  // namespace kalvero_server
