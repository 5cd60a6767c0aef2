// The operations that the Python submodule starts. Each reports its outcome through the event
// slots and the log; the only error returned is a text that does not parse as a UUID, which
// fails the caller's awaitable.
//
// Thread safety: any of them may run concurrently with any other, on any thread of the run-time;
// they share only the stored adapter (core.hpp). Two connects to one device each start a
// notification task, so its notifications are then delivered twice; concurrent writes to one
// device are not ordered against each other (core.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ble/central.hpp"

namespace ze_zidev_ivo::ble {

// Any accepted UUID form (32 digits, hyphenated, in braces, after "urn:uuid:"; either case). The
// whole text counts: an embedded NUL makes it unparsable.
Result<Uuid> parse_uuid(std::string_view text);

// Parses every text first; one that does not parse starts no scan and changes nothing.
asio::awaitable<Status> start_scan_with_uuid_texts(std::vector<std::string> texts);

// The adapter is taken first and the id parsed after, so without an adapter even a bad id only
// logs "No central adapter available.".
asio::awaitable<Status> connect_ble(std::string peripheral_id);
asio::awaitable<Status> disconnect_ble(std::string peripheral_id);
asio::awaitable<Status> write_value(std::string peripheral_id, Bytes data, WriteType type);

}  // namespace ze_zidev_ivo::ble
