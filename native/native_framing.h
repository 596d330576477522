// The byte level of native messaging: each message is a 4-byte length in
// native byte order (little-endian everywhere we run) followed by that many
// bytes of JSON. Works on raw descriptors with read and write, so nothing is
// buffered and nothing needs flushing. Stateless; the native loop is the only
// caller, on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaglot {

// The largest length the native loop accepts in an incoming frame (inclusive).
inline constexpr std::uint32_t MAX_NATIVE_MESSAGE_BYTES = 8388608;

// Exactly count bytes from fd, or no value when the input ends or fails
// first (the bytes already read are dropped). The whole buffer is reserved
// before the first read. count 0 gives the empty sequence without reading; a
// negative count gives no value. A read interrupted by a signal is resumed: a
// signal is not the end of the input.
std::optional<std::string> readExact(std::int64_t count, int fd);

// One incoming frame from fd: the 4-byte length field, then that many bytes.
// No value when the input ends or fails first, or when the length is 0 or
// above MAX_NATIVE_MESSAGE_BYTES; nothing after such a field is read.
std::optional<std::string> readNativeMessage(int fd);

// Writes one frame to standard output. Never reports: a write that fails or
// makes no progress drops the rest of the frame, and the next call writes a
// complete frame as usual. A closed standard output never raises SIGPIPE here.
// A message of 4294967296 bytes or more cannot be framed and is not written.
void writeNativeMessage(std::string_view data);

}  // namespace lumaglot
