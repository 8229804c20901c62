// The byte stream an MS/TP port drives, and its adapter to an operating-system
// serial device (RS-485 converters show up as tty devices).
//
//     auto port = AsyncSerialPort::open("/dev/ttyUSB0", 38400);
//     if (!port) ...                    // "Serial open failed: ..."
//     co_await (*port)->write(frame);   // whole frame or an error
#pragma once

#include "bacnet/runtime/runtime.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace bacnet {

/// What the MS/TP port needs of its line: whole writes, and reads of whatever
/// octets are available. One read and one write may be in flight together;
/// its one user (the port task) never starts a second write before the
/// first has completed.
class SerialPort {
public:
    using ReadHandler = std::function<void(Result<std::size_t>)>;

    virtual ~SerialPort() = default;

    /// Writes every octet of `octets`. An I/O error becomes the `Encoding`
    /// error "Serial write failed: {}". Nothing is flushed or drained after.
    virtual boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> octets) = 0;

    /// Starts one read into `buffer`, which must stay valid until `done` has
    /// run; `done` runs on `executor` with the octet count (at least 1) or the
    /// `Encoding` error "Serial read failed: {}" (the end of the stream, a
    /// hung-up line, counts as an error). Closing the port completes a
    /// pending read with an error.
    virtual void read_some(std::span<std::uint8_t> buffer, const runtime::Executor& executor, ReadHandler done) = 0;

    /// Closes the device; later reads and writes fail. Idempotent.
    virtual void close() = 0;
};

/// A serial device opened for MS/TP: 8 data bits, no parity, 1 stop bit, no
/// flow control, raw mode, reads that return as soon as one octet is there,
/// DTR left as the system has it, and held exclusively (marked exclusive and
/// locked, so a second opener fails). One write and one read run at a time.
/// Closed when the last owner drops it.
class AsyncSerialPort final : public SerialPort {
public:
    /// Opens `path` at `baud` and registers it with the run time's pool. Any
    /// failure: the `Encoding` error "Serial open failed: {}" with the
    /// system's reason.
    static Result<std::shared_ptr<AsyncSerialPort>> open(const std::string& path, std::uint32_t baud);

    ~AsyncSerialPort() override;
    AsyncSerialPort(const AsyncSerialPort&) = delete;
    AsyncSerialPort& operator=(const AsyncSerialPort&) = delete;

    boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> octets) override;
    void read_some(std::span<std::uint8_t> buffer, const runtime::Executor& executor, ReadHandler done) override;
    void close() override;

    struct Impl;

private:
    explicit AsyncSerialPort(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

namespace detail {
/// Puts the tty `fd` into raw 8N1 mode without flow control at `baud` (any
/// rate the driver takes, 76800 included). 0 or the errno of the failure.
int configure_serial_line(int fd, std::uint32_t baud) noexcept;
}  // namespace detail

}  // namespace bacnet
