#include "bacnet/transport/serial_port.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace bacnet {
namespace {

namespace asio = boost::asio;

Error open_failed(int error) {
    return Error::encoding(fmt::format("Serial open failed: {}", std::generic_category().message(error)));
}

}  // namespace

struct AsyncSerialPort::Impl {
    explicit Impl(const runtime::Executor& executor) : port(executor) {}

    asio::serial_port port;
};

AsyncSerialPort::AsyncSerialPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsyncSerialPort::~AsyncSerialPort() { close(); }

Result<std::shared_ptr<AsyncSerialPort>> AsyncSerialPort::open(const std::string& path, std::uint32_t baud) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(open_failed(errno));
    const auto give_up = [fd](int error) {
        ::close(fd);
        return fail(open_failed(error));
    };
    if (::isatty(fd) == 0) return give_up(ENOTTY);
    // TIOCEXCL keeps other openers out (privileged ones excepted); the lock
    // refuses a second opener of this stack whatever its rights.
    if (::ioctl(fd, TIOCEXCL) != 0) return give_up(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return give_up(errno == EWOULDBLOCK ? EBUSY : errno);
    if (const int error = detail::configure_serial_line(fd, baud); error != 0) return give_up(error);

    auto impl = std::make_unique<Impl>(runtime::executor());
    boost::system::error_code ec;
    impl->port.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return fail(Error::encoding(fmt::format("Serial open failed: {}", ec.message())));
    }
    return std::shared_ptr<AsyncSerialPort>(new AsyncSerialPort(std::move(impl)));
}

asio::awaitable<Result<void>> AsyncSerialPort::write(std::span<const std::uint8_t> octets) {
    // Only the port task writes, one frame after the other, so writes need no
    // lock: they never overlap one another.
    boost::system::error_code ec;
    std::size_t written = 0;
    if (!impl_->port.is_open()) {
        ec = asio::error::bad_descriptor;
    } else {
        written = co_await asio::async_write(impl_->port, asio::buffer(octets.data(), octets.size()),
                                             asio::redirect_error(asio::use_awaitable, ec));
        // A write that accepts nothing of a non-empty frame is an error too.
        if (!ec && written < octets.size()) ec = make_error_code(std::errc::io_error);
    }
    if (ec) co_return fail(Error::encoding(fmt::format("Serial write failed: {}", ec.message())));
    co_return Result<void>{};
}

void AsyncSerialPort::read_some(std::span<std::uint8_t> buffer, const runtime::Executor& executor,
                                ReadHandler done) {
    const auto finish = [done = std::move(done)](const boost::system::error_code& ec, std::size_t count) {
        if (ec) {
            done(fail(Error::encoding(fmt::format("Serial read failed: {}", ec.message()))));
        } else {
            done(count);
        }
    };
    if (!impl_->port.is_open()) {
        asio::post(executor, [finish] { finish(asio::error::bad_descriptor, 0); });
        return;
    }
    // Only the port task reads, one read at a time, so reads need no lock.
    impl_->port.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::bind_executor(executor, finish));
}

void AsyncSerialPort::close() {
    if (!impl_ || !impl_->port.is_open()) return;
    boost::system::error_code ignored;
    impl_->port.close(ignored);
}

}  // namespace bacnet
