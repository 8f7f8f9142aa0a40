#include "store/server_state.h"

#include "common_error.h"
#include "base/socket_addr.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace kalvero_server {

using nlohmann::json;

namespace {

// --- writing ---------------------------------------------------------------

void append_json_string(std::string& out, std::string_view s) {
    // nlohmann's escaping is the stored format's: the five short escapes, the
    // other control characters as \u00xx in lower case, everything else as is.
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_time(std::string& out, const TimePoint& t) {
    out += fmt::format(R"({{"secs_since_epoch":{},"nanos_since_epoch":{}}})", t.secs, t.nanos);
}

// Shortest text that reads back to the same double, laid out as the other
// instances write it: plain decimals with ".0" for integral values, an
// exponent only for very large or very small magnitudes ("1e16", "1e-7").
std::string format_double(double v) {
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    const auto exp_text = sci.substr(e + 1);
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                    exp10);
    const int n = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // position of the decimal point after the first digit
    if (kk - n >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.front();
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

void append_number(std::string& out, double v) {
    if (std::isfinite(v)) {
        out += format_double(v);
    } else {
        out += "null";
    }
}

// --- debug text ------------------------------------------------------------

std::string debug_time(const TimePoint& t) {
    return fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}", t.secs, t.nanos);
}

// --- reading ---------------------------------------------------------------

// nlohmann keeps the last of two equal member names without a word; the
// stored format refuses them. This pass walks the text once and checks the
// objects that `tracked` selects (by their place under their parent).
struct Frame {
    bool object = false;
    bool tracked = false;
    std::string key;        // member being read, for objects
    std::size_t index = 0;  // elements seen so far, for arrays
    std::set<std::string> keys;
};

using TrackRule = bool (*)(const std::vector<Frame>& parents);

class DuplicateCheck final : public nlohmann::json_sax<json> {
public:
    explicit DuplicateCheck(TrackRule rule) : rule_(rule) {}

    std::string error;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        Frame& f = stack_.back();
        f.key = name;
        if (f.tracked && !f.keys.insert(name).second) {
            error = fmt::format("duplicate field `{}`", name);
            return false;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        if (done_) {
            error = fmt::format("trailing characters at position {}", position);
        } else {
            error = ex.what();
        }
        return false;
    }

private:
    bool value() {
        if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
        if (stack_.empty()) done_ = true;
        return true;
    }
    bool open(bool object) {
        Frame f;
        f.object = object;
        f.tracked = object && rule_(stack_);
        if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
        stack_.push_back(std::move(f));
        return true;
    }
    bool close() {
        stack_.pop_back();
        if (stack_.empty()) done_ = true;
        return true;
    }

    TrackRule rule_;
    std::vector<Frame> stack_;
    bool done_ = false;
};

Result<json> parse_checked(std::string_view text, TrackRule rule) {
    DuplicateCheck check(rule);
    if (!json::sax_parse(text.begin(), text.end(), &check)) {
        return fail<json>(check.error.empty() ? std::string("invalid JSON") : check.error);
    }
    return Result<json>(boost::system::in_place_value, json::parse(text.begin(), text.end()));
}

std::string invalid_type(const json& v, std::string_view expected) { return json_type_mismatch(v, expected); }

Result<std::string> read_text(const json& v) {
    if (!v.is_string()) return fail<std::string>(invalid_type(v, "a string"));
    return Result<std::string>(boost::system::in_place_value, v.get<std::string>());
}

Result<std::optional<std::string>> read_optional_text(const json& v) {
    if (v.is_null()) return std::optional<std::string>();
    auto t = read_text(v);
    if (!t) return fail<std::optional<std::string>>(t.error());
    return std::optional<std::string>(std::move(*t));
}

Result<bool> read_flag(const json& v) {
    if (!v.is_boolean()) return fail<bool>(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<boost::asio::ip::tcp::endpoint> read_addr(const json& v) {
    using Endpoint = boost::asio::ip::tcp::endpoint;
    if (!v.is_string()) return fail<Endpoint>(invalid_type(v, "socket address"));
    auto ep = parse_socket_addr(v.get_ref<const std::string&>());
    if (!ep) return fail<Endpoint>("invalid socket address syntax");
    return *ep;
}

Result<std::optional<std::int32_t>> read_utc_offset(const json& v) {
    using R = std::optional<std::int32_t>;
    if (v.is_null()) return R();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return fail<R>(fmt::format("invalid value: integer `{}`, expected i32", u));
        }
        return R(static_cast<std::int32_t>(u));
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
            return fail<R>(fmt::format("invalid value: integer `{}`, expected i32", i));
        }
        return R(static_cast<std::int32_t>(i));
    }
    return fail<R>(invalid_type(v, "i32"));
}

Result<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, std::string_view name) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto u = v.get<std::uint64_t>();
        if (u > max) return fail<std::uint64_t>(fmt::format("invalid value: integer `{}`, expected {}", u, name));
        return u;
    }
    if (v.is_number_integer()) {
        return fail<std::uint64_t>(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), name));
    }
    return fail<std::uint64_t>(invalid_type(v, name));
}

Result<TimePoint> read_time(const json& v) {
    const json* secs = nullptr;
    const json* nanos = nullptr;
    if (v.is_object()) {
        for (const auto& [name, member] : v.items()) {
            if (name == "secs_since_epoch") {
                secs = &member;
            } else if (name == "nanos_since_epoch") {
                nanos = &member;
            } else {
                return fail<TimePoint>(
                    fmt::format("unknown field `{}`, expected `secs_since_epoch` or `nanos_since_epoch`", name));
            }
        }
        if (!secs) return fail<TimePoint>("missing field `secs_since_epoch`");
        if (!nanos) return fail<TimePoint>("missing field `nanos_since_epoch`");
    } else if (v.is_array()) {
        if (v.size() < 2) {
            return fail<TimePoint>(fmt::format("invalid length {}, expected struct SystemTime with 2 elements",
                                                  v.size()));
        }
        if (v.size() > 2) return fail<TimePoint>("trailing characters");
        secs = &v[0];
        nanos = &v[1];
    } else {
        return fail<TimePoint>(invalid_type(v, "struct SystemTime"));
    }
    auto s = read_unsigned(*secs, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!s) return fail<TimePoint>(s.error());
    auto n = read_unsigned(*nanos, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return fail<TimePoint>(n.error());
    const std::uint64_t carry = *n / 1'000'000'000U;
    // Our own representation is signed, so the range ends at the largest int64.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (*s > kMax || carry > kMax - *s) return fail<TimePoint>("overflow deserializing SystemTime");
    return TimePoint{static_cast<std::int64_t>(*s + carry), static_cast<std::uint32_t>(*n % 1'000'000'000U)};
}

Result<std::optional<TimePoint>> read_optional_time(const json& v) {
    if (v.is_null()) return std::optional<TimePoint>();
    auto t = read_time(v);
    if (!t) return fail<std::optional<TimePoint>>(t.error());
    return std::optional<TimePoint>(*t);
}

constexpr std::array<std::string_view, 17> kFields = {
    "id",       "uuid",   "status",    "addr",   "platform", "username",       "hostname",  "version",   "relay",
    "uname",    "domain", "free_tier", "secret", "created",  "updated",        "has_certifiate", "utc_offset"};

constexpr bool is_optional_field(std::size_t i) { return i == 8 || i == 10 || i == 14 || i == 16; }

// Reads field `i` of the table above from `v` into `s`.
Result<void> read_field(ServerState& s, std::size_t i, const json& v) {
    auto set = [](auto& dst, auto&& r) -> Result<void> {
        if (!r) return Result<void>(boost::system::in_place_error, r.error());
        dst = std::move(*r);
        return {};
    };
    switch (i) {
        case 0: return set(s.id, read_text(v));
        case 1: return set(s.uuid, read_text(v));
        case 2: return set(s.status, read_text(v));
        case 3: return set(s.addr, read_addr(v));
        case 4: return set(s.platform, read_text(v));
        case 5: return set(s.username, read_text(v));
        case 6: return set(s.hostname, read_text(v));
        case 7: return set(s.version, read_text(v));
        case 8: return set(s.relay, read_optional_text(v));
        case 9: return set(s.uname, read_text(v));
        case 10: return set(s.domain, read_optional_text(v));
        case 11: return set(s.free_tier, read_flag(v));
        case 12: return set(s.secret, read_text(v));
        case 13: return set(s.created, read_time(v));
        case 14: return set(s.updated, read_optional_time(v));
        case 15: return set(s.has_certifiate, read_flag(v));
        default: return set(s.utc_offset, read_utc_offset(v));
    }
}

bool track_server_state(const std::vector<Frame>& parents) {
    if (parents.empty()) return true;
    if (parents.size() != 1) return false;
    const Frame& top = parents.front();
    if (top.object) return top.key == "created" || top.key == "updated";
    return top.index == 13 || top.index == 14;  // index of the element being opened
}

bool track_top_object(const std::vector<Frame>& parents) { return parents.empty(); }

bool track_array_elements(const std::vector<Frame>& parents) { return parents.size() == 1 && !parents[0].object; }

Result<Relay> relay_from(const json& v) {
    Relay r;
    const json* host = nullptr;
    const json* lat = nullptr;
    const json* lon = nullptr;
    if (v.is_object()) {
        if (auto it = v.find("host"); it != v.end()) host = &*it;
        if (auto it = v.find("lat"); it != v.end()) lat = &*it;
        if (auto it = v.find("lon"); it != v.end()) lon = &*it;
        if (!host) return fail<Relay>("missing field `host`");
        if (!lat) return fail<Relay>("missing field `lat`");
        if (!lon) return fail<Relay>("missing field `lon`");
    } else if (v.is_array()) {
        if (v.size() < 3) {
            return fail<Relay>(fmt::format("invalid length {}, expected struct Relay with 3 elements", v.size()));
        }
        if (v.size() > 3) return fail<Relay>("trailing characters");
        host = &v[0];
        lat = &v[1];
        lon = &v[2];
    } else {
        return fail<Relay>(invalid_type(v, "struct Relay"));
    }
    auto h = read_text(*host);
    if (!h) return fail<Relay>(fmt::format("field `host`: {}", h.error().message()));
    if (!lat->is_number()) return fail<Relay>(fmt::format("field `lat`: {}", invalid_type(*lat, "f64")));
    if (!lon->is_number()) return fail<Relay>(fmt::format("field `lon`: {}", invalid_type(*lon, "f64")));
    return Relay{std::move(*h), lat->get<double>(), lon->get<double>()};
}

void append_relay(std::string& out, const Relay& r) {
    out += R"({"host":)";
    append_json_string(out, r.host);
    out += R"(,"lat":)";
    append_number(out, r.lat);
    out += R"(,"lon":)";
    append_number(out, r.lon);
    out += '}';
}

}  // namespace

TimePoint TimePoint::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    return {secs.count(),
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
}

ServerState ServerState::make_default() {
    ServerState s;
    s.addr = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
    s.created = TimePoint::now();
    return s;
}

Result<std::string> serialize_server_state(const ServerState& s) {
    if (s.created.secs < 0 || (s.updated && s.updated->secs < 0)) {
        return fail<std::string>("SystemTime must be later than UNIX_EPOCH");
    }
    std::string out;
    out.reserve(256 + s.secret.size() + s.uname.size());
    auto member = [&](std::string_view name) {
        out += out.empty() ? "{\"" : ",\"";
        out += name;
        out += "\":";
    };
    auto text = [&](std::string_view name, std::string_view v) {
        member(name);
        append_json_string(out, v);
    };
    auto optional_text = [&](std::string_view name, const std::optional<std::string>& v) {
        member(name);
        if (v) {
            append_json_string(out, *v);
        } else {
            out += "null";
        }
    };
    auto flag = [&](std::string_view name, bool v) {
        member(name);
        out += v ? "true" : "false";
    };
    text("id", s.id);
    text("uuid", s.uuid);
    text("status", s.status);
    text("addr", format_socket_addr(s.addr));
    text("platform", s.platform);
    text("username", s.username);
    text("hostname", s.hostname);
    text("version", s.version);
    optional_text("relay", s.relay);
    text("uname", s.uname);
    optional_text("domain", s.domain);
    flag("free_tier", s.free_tier);
    text("secret", s.secret);
    member("created");
    append_time(out, s.created);
    member("updated");
    if (s.updated) {
        append_time(out, *s.updated);
    } else {
        out += "null";
    }
    flag("has_certifiate", s.has_certifiate);
    member("utc_offset");
    out += s.utc_offset ? std::to_string(*s.utc_offset) : std::string("null");
    out += '}';
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<ServerState> ServerState::deserialize(std::string_view text) {
    auto doc = parse_checked(text, track_server_state);
    if (!doc) return fail<ServerState>(doc.error());
    const json& v = *doc;
    ServerState s;
    if (v.is_object()) {
        std::array<bool, kFields.size()> seen{};
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            auto it = v.find(std::string(kFields[i]));
            if (it == v.end()) continue;
            seen[i] = true;
            if (auto r = read_field(s, i, *it); !r) {
                return fail<ServerState>(fmt::format("field `{}`: {}", kFields[i], r.error().message()));
            }
        }
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (!seen[i] && !is_optional_field(i)) {
                return fail<ServerState>(fmt::format("missing field `{}`", kFields[i]));
            }
        }
        return s;
    }
    if (v.is_array()) {
        if (v.size() < kFields.size()) {
            return fail<ServerState>(
                fmt::format("invalid length {}, expected struct ServerState with 17 elements", v.size()));
        }
        if (v.size() > kFields.size()) return fail<ServerState>("trailing characters");
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (auto r = read_field(s, i, v[i]); !r) {
                return fail<ServerState>(fmt::format("element {} (`{}`): {}", i, kFields[i], r.error().message()));
            }
        }
        return s;
    }
    return fail<ServerState>(invalid_type(v, "struct ServerState"));
}

std::string ServerState::fmt_debug() const {
    std::string out = "ServerState { ";
    bool first = true;
    auto name = [&](std::string_view n) {
        if (!first) out += ", ";
        first = false;
        out += n;
        out += ": ";
    };
    auto text = [&](std::string_view n, std::string_view v) {
        name(n);
        out += qrt_common::quoted_literal(v);
    };
    auto optional_text = [&](std::string_view n, const std::optional<std::string>& v) {
        name(n);
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        out += qrt_common::quoted_literal(*v);
        out += ')';
    };
    auto flag = [&](std::string_view n, bool v) {
        name(n);
        out += v ? "true" : "false";
    };
    text("id", id);
    text("uuid", uuid);
    text("status", status);
    name("addr");
    out += format_socket_addr(addr);
    text("platform", platform);
    text("username", username);
    text("hostname", hostname);
    text("version", version);
    optional_text("relay", relay);
    text("uname", uname);
    optional_text("domain", domain);
    flag("free_tier", free_tier);
    // The secret is a master key: a non-empty one is replaced by the text
    // MASKED before it is shown.
    text("secret", secret.empty() ? std::string_view{} : std::string_view{"MASKED"});
    name("created");
    out += debug_time(created);
    name("updated");
    out += updated ? fmt::format("Some({})", debug_time(*updated)) : std::string("None");
    flag("has_certifiate", has_certifiate);
    name("utc_offset");
    out += utc_offset ? fmt::format("Some({})", *utc_offset) : std::string("None");
    out += " }";
    return out;
}

std::string Relay::serialize() const {
    std::string out;
    append_relay(out, *this);
    return out;
}

Result<Relay> Relay::deserialize(std::string_view text) {
    auto doc = parse_checked(text, track_top_object);
    if (!doc) return fail<Relay>(doc.error());
    return relay_from(*doc);
}

std::string serialize_relays(const std::vector<Relay>& relays) {
    std::string out = "[";
    for (const auto& r : relays) {
        if (out.size() > 1) out += ',';
        append_relay(out, r);
    }
    out += ']';
    return out;
}

Result<std::vector<Relay>> deserialize_relays(std::string_view text) {
    using List = std::vector<Relay>;
    auto doc = parse_checked(text, track_array_elements);
    if (!doc) return fail<List>(doc.error());
    if (!doc->is_array()) return fail<List>(invalid_type(*doc, "a sequence"));
    List out;
    out.reserve(doc->size());
    for (const auto& element : *doc) {
        auto r = relay_from(element);
        if (!r) return fail<List>(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

std::string json_type_mismatch(const json& v, std::string_view expected) {
    const auto found = [&v]() -> std::string {
        switch (v.type()) {
            case json::value_t::string:
                return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
            case json::value_t::number_integer:
            case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
            case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
            case json::value_t::boolean: return fmt::format("boolean `{}`", v.dump());
            case json::value_t::null: return "null";
            case json::value_t::array: return "sequence";
            case json::value_t::object: return "map";
            default: return v.type_name();
        }
    };
    return fmt::format("invalid type: {}, expected {}", found(), expected);
}

}  // namespace kalvero_server
