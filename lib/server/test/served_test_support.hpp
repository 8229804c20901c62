// Object types served through the loopback pair: a device database with the
// types under test, and the requests their tests send.
#pragma once

#include "bacnet/services/read_property.hpp"
#include "bacnet/services/write_property.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bacnet::server_test {

/// A CharacterString in UTF-8 under the long length form.
inline Octets character_string(const std::string& text) {
    Octets value{0x75, static_cast<std::uint8_t>(text.size() + 1), 0x00};
    value.insert(value.end(), text.begin(), text.end());
    return value;
}

/// A Confirmed-Request APDU taking replies of up to 1476 octets.
inline Octets confirmed(std::uint8_t invoke_id, std::uint8_t choice, const ByteBuffer& data) {
    return concat({{0x00, 0x05, invoke_id, choice}, Octets(data.span().begin(), data.span().end())});
}

class ServedTest : public ::testing::Test {
protected:
    explicit ServedTest(ObjectDatabase database) : fixture(ServerConfig{}, std::nullopt, std::move(database), {}) {}

    // The service-ACK of a Complex-ACK to `choice`, checked for its header.
    std::optional<Octets> complex_ack(std::uint8_t invoke_id, std::uint8_t choice, const ByteBuffer& data) {
        auto reply = fixture.exchange(confirmed(invoke_id, choice, data));
        if (!reply || reply->size() < 3) return std::nullopt;
        EXPECT_EQ((Octets{(*reply)[0], (*reply)[1], (*reply)[2]}), (Octets{0x30, invoke_id, choice}));
        return Octets(reply->begin() + 3, reply->end());
    }
    std::optional<Octets> read_value(std::uint8_t invoke_id, ObjectIdentifier object, PropertyIdentifier property,
                                     std::optional<std::uint32_t> index = {}) {
        ByteBuffer request;
        EXPECT_TRUE(ReadPropertyRequest::encode({object, property, index}, request));
        auto ack = complex_ack(invoke_id, ConfirmedServiceChoice::READ_PROPERTY.value, request);
        if (!ack) return std::nullopt;
        auto decoded = ReadPropertyACK::decode(*ack);
        if (!decoded) return std::nullopt;
        return decoded->value;
    }
    std::optional<Octets> write(std::uint8_t invoke_id, ObjectIdentifier object, PropertyIdentifier property,
                                Octets value, std::optional<std::uint8_t> priority) {
        ByteBuffer request;
        EXPECT_TRUE(WritePropertyRequest::encode({object, property, {}, std::move(value), priority}, request));
        return fixture.exchange(confirmed(invoke_id, ConfirmedServiceChoice::WRITE_PROPERTY.value, request));
    }

    ServerFixture fixture;
};

}  // namespace bacnet::server_test
