/*
 * Checks the delete-object codec, whose request is a single object identifier. Decoding is lenient
 * about the tag but strict about length and trailing octets, while encoding uses the application
 * tag.
 */
#include "bacnet/services/delete_object.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::delete_object_test {
namespace {

const Error too_many_arguments = Error::reject(RejectReason::TOO_MANY_ARGUMENTS);

using test::Octets;

TEST(DeleteObject, TakesTheFirstTagsContentsWhateverTheTag) {
    const DeleteObjectRequest want{{ObjectType::ANALOG_INPUT, 5}};
    // C4 is the application tag for an object identifier and 0C is context tag 0. Both announce
    // four octets and must give the same request.
    const std::vector<Octets> wires = {
        {0xC4, 0x00, 0x00, 0x00, 0x05},
        {0x0C, 0x00, 0x00, 0x00, 0x05},
    };
    for (const Octets& wire : wires) EXPECT_EQ(DeleteObjectRequest::decode(wire), want);
    // What follows is an argument too many.
    EXPECT_TRUE(
        test::fails_with(DeleteObjectRequest::decode(Octets{0xC4, 0x00, 0x00, 0x00, 0x05, 0xFF}), too_many_arguments));

    ByteBuffer buffer;
    EXPECT_TRUE(DeleteObjectRequest::encode({{ObjectType::FILE, 3}}, buffer).has_value());
    // Type 10 shifted left by 22 bits is 02 80 00 00, and instance 3 fills the low end.
    EXPECT_EQ(test::octets_of(buffer), (Octets{0xC4, 0x02, 0x80, 0x00, 0x03}));
}

TEST(DeleteObject, RefusesShortIdentifiers) {
    EXPECT_TRUE(test::is_decoding_error(DeleteObjectRequest::decode(Octets{0xC3, 0x00, 0x00, 0x05}), 0,
                                        "ObjectIdentifier expects exactly 4 bytes, got 3"));
    // The tag promises four octets but two follow, so the error points at offset 1, where the
    // contents start.
    EXPECT_TRUE(test::is_decoding_error(DeleteObjectRequest::decode(Octets{0xC4, 0x00, 0x00}), 1,
                                        "DeleteObject truncated at object-id"));
    EXPECT_TRUE(test::is_decoding_error(DeleteObjectRequest::decode(Octets{}), 0,
                                        "tag decode: offset beyond buffer length"));
}

}  // namespace
}  // namespace bacnet::delete_object_test
