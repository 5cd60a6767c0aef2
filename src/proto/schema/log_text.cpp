/*
 * Renders messages and decode failures as one line of text for logs. The message form walks the
 * field list of the type, drops secret fields and passes the others to append_value, which chooses
 * the form by C++ type and comes back to append_log_text for nested messages. Unlike the JSON
 * writer it has no failure result and keeps default values.
 */
#include "proto/schema/log_text.hpp"

#include <charconv>
#include <tuple>

#include "base/text.hpp"
#include "proto/schema/float_text.hpp"

namespace ze_zidev_ivo::proto {
namespace {

// The enumeration pointer is used only for std::int32_t fields, which hold enumeration codes, and
// must not be null for them.
template <typename V>
void append_value(std::string& out, const V& v, const EnumInfo* enumeration) {
    if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::int32_t>) {
        if constexpr (std::is_same_v<V, std::int32_t>) {
            // A code without a name falls through to the number below, so an unknown value still
            // shows up in the log.
            if (const EnumEntry* entry = enumeration->find(v)) {
                out.append(entry->text_name);
                return;
            }
        }
        char buf[16];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    } else if constexpr (std::is_same_v<V, bool>) {
        out.append(v ? "true" : "false");
    } else if constexpr (std::is_same_v<V, float>) {
        append_debug_float(out, v);
    } else if constexpr (std::is_same_v<V, std::string>) {
        base::append_quoted(out, v);
    } else if constexpr (std::is_same_v<V, Bytes>) {
        base::append_bytes_dec(out, v);
    } else {
        // What remains is an optional message, written as None or Some(...). Secret fields inside
        // it are dropped by the same rule, since the nested call runs the full walk again.
        if (!v) {
            out.append("None");
        } else {
            out.append("Some(");
            append_log_text(out, *v);
            out.push_back(')');
        }
    }
}

}  // namespace

template <Message T>
void append_log_text(std::string& out, const T& message) {
    out.append(MessageInfo<T>::NAME);
    out.append(" { ");
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    // This return leaves only the lambda for the current field, and the fold goes
                    // on with the next. It comes before the separator, so a dropped field leaves
                    // no comma behind; neither its name nor its value is written.
                    if (f.secret) {
                        return;
                    }
                    if (!first) {
                        out.append(", ");
                    }
                    first = false;
                    out.append(f.name);
                    out.append(": ");
                    append_value(out, message.*(f.member), f.enumeration);
                }(),
                ...);
        },
        MessageInfo<T>::FIELDS);
    out.append(" }");
}

// Path entries are written as pairs in stored order, for instance [(a, b), (c, d)] with each part
// passed through append_quoted; an empty path gives [].
void append_log_text(std::string& out, const DecodeFailure& failure) {
    out.append("DecodeFailure { description: ");
    base::append_quoted(out, failure.description);
    out.append(", path: [");
    for (std::size_t i = 0; i < failure.path.size(); ++i) {
        if (i != 0) {
            out.append(", ");
        }
        out.push_back('(');
        base::append_quoted(out, failure.path[i].first);
        out.append(", ");
        base::append_quoted(out, failure.path[i].second);
        out.push_back(')');
    }
    out.append("] }");
}

#define ZE_PROTO_INSTANTIATE_LOG_TEXT(T) \
    template void append_log_text(std::string&, const eeg_cap_proto::T&);
// Creates the message overload for each listed type, matching the extern declarations in the
// header; the DecodeFailure overload is an ordinary function and needs no entry.
ZE_EEG_CAP_PROTO_MESSAGES(ZE_PROTO_INSTANTIATE_LOG_TEXT)
#undef ZE_PROTO_INSTANTIATE_LOG_TEXT

}  // namespace ze_zidev_ivo::proto
