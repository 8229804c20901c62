/*
 * Checks the error PDU built for services that report which element failed. The class and code
 * appear twice, as fields of the PDU and inside its body, and the body adds the element number.
 * Each PDU is then sent through the general APDU codec and must come back equal.
 */
#include "bacnet/services/element_error.hpp"

#include "bacnet/encoding/apdu.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::element_error_test {
namespace {

using test::Octets;
using C = ConfirmedServiceChoice;

TEST(ElementError, BuildsTheFormalErrorPduForEachListService) {
    struct Case {
        ConfirmedServiceChoice choice;
        ElementError error;
        Octets body;
    };
    // Class and code are enumerated values between 0E and 0F, then context tag 1 holds the element
    // number. 300 takes two octets: 1A 01 2C. A number of 0 is written too, not left out.
    const std::vector<Case> cases = {
        {C::CREATE_OBJECT,
         {ErrorClass::PROPERTY, ErrorCode::INVALID_DATA_TYPE, 2},
         {0x0E, 0x91, 0x02, 0x91, 0x09, 0x0F, 0x19, 0x02}},
        {C::CREATE_OBJECT,
         {ErrorClass::OBJECT, ErrorCode::UNSUPPORTED_OBJECT_TYPE, 0},
         {0x0E, 0x91, 0x01, 0x91, 0x24, 0x0F, 0x19, 0x00}},
        {C::ADD_LIST_ELEMENT,
         {ErrorClass::RESOURCES, ErrorCode::NO_SPACE_TO_ADD_LIST_ELEMENT, 300},
         {0x0E, 0x91, 0x03, 0x91, 0x13, 0x0F, 0x1A, 0x01, 0x2C}},
        {C::REMOVE_LIST_ELEMENT,
         {ErrorClass::SERVICES, ErrorCode::OTHER, 1},
         {0x0E, 0x91, 0x05, 0x91, 0x00, 0x0F, 0x19, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        const auto built = ElementError::to_error_pdu(c.error, 42, c.choice);
        ASSERT_TRUE(built.has_value()) << to_debug(built.error());
        EXPECT_EQ(*built, (ErrorPdu{42, c.choice, c.error.error_class, c.error.error_code, Bytes::copy_from(c.body)}));

        // The APDU codec reads the body back as the formal form.
        ByteBuffer apdu;
        ASSERT_TRUE(encode_apdu(apdu, *built).has_value());
        // Freezing hands over the buffer's contents, so it must not be used after this.
        auto decoded = decode_apdu(std::move(apdu).freeze());
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(std::get<ErrorPdu>(*decoded), *built);
    }
    // Delete-object names one object and no list, so there is no element to point to and the
    // builder refuses.
    EXPECT_TRUE(test::is_error<Error::Encoding>(
        ElementError::to_error_pdu({ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT, 1}, 1, C::DELETE_OBJECT),
        "service choice 11 has no element error"));
}

}  // namespace
}  // namespace bacnet::element_error_test
