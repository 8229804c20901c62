// Our hosted device on BACnet/IPv4 at 127.0.0.94:47812, changed by clients we
// did not write: bacpypes3's (peers/bacpypes3_object_file_client.py, with the
// project's Python) and bac-py's (peers/bacpy_object_file_client.py, with
// .venv-bacpy's). Each creates an Analog Input by type and analog-output,7
// with initial values and reads both back, has an Analog Value refused,
// deletes both with Object_List following each change, then
// appends to a stream File with AtomicWriteFile and reads it with
// AtomicReadFile: whole (a count past the end brings the end-of-file flag),
// in the middle, and from beyond the end (refused).
//
// The clients talk to the device's address directly, so no Who-Is and no
// broadcast relay are needed; they use a UDP port other than the device's.
// Both tests share the device's port, so each holds a file lock while its
// device runs. A peer test is skipped when its Python or its stack is
// missing. The JSON parser's implementation is compiled once for the whole
// peer test program, in server_peer_test.cpp.
#include "bacnet/objects/device.hpp"
#include "bacnet/objects/file.hpp"

#include "peer_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace bacnet::object_file_peer_test::object_file_peer_test {
namespace {

using namespace std::chrono_literals;
using test::bacpy_python;
using test::step_member;
using test::venv_python;

constexpr const char* bacpypes3_script = BACNET_TEST_BACPYPES3_OBJECT_FILE_CLIENT;
constexpr const char* bacpy_script = BACNET_TEST_BACPY_OBJECT_FILE_CLIENT;

constexpr std::uint32_t device_instance = 598;
constexpr std::uint32_t file_instance = 1;
const char* const server_address = "127.0.0.94";
const char* const bacpypes3_address = "127.0.0.95";
const char* const bacpy_address = "127.0.0.96";
constexpr std::uint16_t bacnet_port = 47812;
constexpr std::uint16_t peer_port = 47813;

const ObjectIdentifier device_id{ObjectType::DEVICE, device_instance};
const ObjectIdentifier file_id{ObjectType::FILE, file_instance};
// The file holds "abc"; the peers append "defg".
const std::vector<std::uint8_t> file_contents{'a', 'b', 'c'};
const std::string appended_hex = "64656667";

ObjectDatabase peer_database() {
    ObjectDatabase database;
    DeviceConfig config;
    config.object_name = "Object File Peer Device";
    config.instance = device_instance;
    config.vendor_identifier = 260;
    config.segmentation_supported = Segmentation::BOTH;
    auto device = DeviceObject::create(config);
    EXPECT_TRUE(device);
    auto file = FileObject::create(file_instance, "Peer File", "text/plain");
    EXPECT_TRUE(file);
    EXPECT_TRUE(file->set_stream_data(file_contents));
    EXPECT_TRUE(database.add(std::make_unique<FileObject>(std::move(*file))));
    device->set_object_list({device_id, file_id});
    EXPECT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*device))));
    return database;
}

/// The device on 127.0.0.94:47812 while the port lock is held.
struct HostedDevice : test::PeerServer {
    HostedDevice() : PeerServer(bacnet_port) {
        if (!lock.held()) return;
        ServerConfig config;
        config.vendor_id = 260;
        config.segmentation_supported = Segmentation::BOTH;
        start(server_address, peer_database(), config);
    }
};

std::vector<std::string> peer_arguments(const char* python, const char* script, std::string address) {
    return {python,
            script,
            "--address",
            std::move(address),
            "--server",
            fmt::format("{}:{}", server_address, bacnet_port),
            "--instance",
            std::to_string(device_instance),
            "--file",
            std::to_string(file_instance),
            "--append",
            appended_hex,
            "--timeout",
            "10"};
}

boost::json::value id(ObjectType type, std::uint32_t instance) { return {type.value, instance}; }

/// The error class and code of a refusal the peer printed, as "[class,code]".
std::string refusal(const boost::json::value* value) {
    if (value == nullptr || !value->is_object()) return "no refusal";
    const auto& object = value->as_object();
    const auto* error_class = object.if_contains("class");
    const auto* error_code = object.if_contains("code");
    if (error_class == nullptr || error_code == nullptr) return boost::json::serialize(object);
    return fmt::format("[{},{}]", boost::json::serialize(*error_class), boost::json::serialize(*error_code));
}
std::string refusal(ErrorClass error_class, ErrorCode error_code) {
    return fmt::format("[{},{}]", error_class.value, error_code.value);
}

/// How a peer reads the device's refused CreateObject, a CreateObject-Error
/// (error type [0], first failed element [1]).
enum class FormalErrors : std::uint8_t {
    Read,
    /// Read as a classic Error PDU: the opening tag [0] and the error class
    /// pass for class and code.
    ReadAsClassic,
};

/// What both peers must have seen and left behind.
void expect_peer_changed_the_device(const boost::json::object& result, const HostedDevice& device,
                                    FormalErrors formal_errors) {
    SCOPED_TRACE(boost::json::serialize(result));
    const auto json = [](const boost::json::value& value) { return boost::json::serialize(value); };
    const ObjectIdentifier input{ObjectType::ANALOG_INPUT, 1};
    const ObjectIdentifier output{ObjectType::ANALOG_OUTPUT, 7};

    // By type: the first free instance, the default name, no units (95).
    EXPECT_EQ(step_member(result, "create_by_type", "object"), json(id(input.object_type, input.instance)));
    EXPECT_EQ(step_member(result, "create_by_type", "name"), "\"ObjectType::ANALOG_INPUT-1\"");
    EXPECT_EQ(step_member(result, "create_by_type", "present_value"), json(0.0));
    EXPECT_EQ(step_member(result, "create_by_type", "units"), "95");
    EXPECT_EQ(step_member(result, "create_by_type", "description"), "\"\"");
    // By identifier, with the initial values applied.
    EXPECT_EQ(step_member(result, "create_with_values", "object"), json(id(output.object_type, output.instance)));
    EXPECT_EQ(step_member(result, "create_with_values", "name"), "\"Peer Output\"");
    EXPECT_EQ(step_member(result, "create_with_values", "present_value"), json(55.5));
    EXPECT_EQ(step_member(result, "create_with_values", "units"), "95");
    EXPECT_EQ(step_member(result, "create_with_values", "description"), "\"made by a peer\"");
    // Analog Value is not among the types a peer may create, though the
    // device has the type; no initial value is at fault.
    if (formal_errors == FormalErrors::Read) {
        EXPECT_EQ(refusal(result.if_contains("create_refused")),
                  refusal(ErrorClass::OBJECT, ErrorCode::DYNAMIC_CREATION_NOT_SUPPORTED));
        EXPECT_EQ(step_member(result, "create_refused", "element"), "0");
    } else {
        EXPECT_TRUE(step_member(result, "create_refused", "error").starts_with("\"BACnetError"));
    }

    const boost::json::array before{id(ObjectType::DEVICE, device_instance), id(ObjectType::FILE, file_instance),
                                    id(input.object_type, input.instance), id(output.object_type, output.instance)};
    EXPECT_EQ(step_member(result, "object_list_created", "objects"), json(before));
    const boost::json::array after{id(ObjectType::DEVICE, device_instance), id(ObjectType::FILE, file_instance)};
    EXPECT_EQ(step_member(result, "delete", "objects"), json(after));
    const auto* deleted = result.if_contains("delete");
    ASSERT_TRUE(deleted != nullptr && deleted->is_object());
    const auto* reads = deleted->as_object().if_contains("read_deleted");
    ASSERT_TRUE(reads != nullptr && reads->is_object()) << "no reads of the deleted objects";
    for (const ObjectIdentifier gone : {input, output}) {
        const std::string key = fmt::format("{},{}", gone.object_type.value, gone.instance);
        EXPECT_EQ(refusal(reads->as_object().if_contains(key)),
                  refusal(ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT))
            << key;
    }

    // Appended at the old end; a count past the end reads to it and says so.
    EXPECT_EQ(step_member(result, "file_append", "start"), std::to_string(file_contents.size()));
    EXPECT_EQ(step_member(result, "file_read_whole", "end_of_file"), "true");
    EXPECT_EQ(step_member(result, "file_read_whole", "start"), "0");
    EXPECT_EQ(step_member(result, "file_read_whole", "data"), "\"616263" + appended_hex + "\"");
    EXPECT_EQ(step_member(result, "file_read_middle", "end_of_file"), "false");
    EXPECT_EQ(step_member(result, "file_read_middle", "start"), "1");
    EXPECT_EQ(step_member(result, "file_read_middle", "data"), "\"6263\"");
    EXPECT_EQ(refusal(result.if_contains("file_read_beyond")),
              refusal(ErrorClass::SERVICES, ErrorCode::INVALID_FILE_START_POSITION));

    // And the device holds what the peer saw.
    const auto& database = device.server->state()->database;
    EXPECT_EQ(database.get(input), nullptr);
    EXPECT_EQ(database.get(output), nullptr);
    const BACnetObject* file = database.get(file_id);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->as<FileConfiguration>(), nullptr);
    const auto stored = file->as<FileConfiguration>()->stream_data();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
}

TEST(ObjectFilePeers, Bacpypes3CreatesDeletesAndFilesOnOurDevice) {
    if (const auto missing = test::bacpypes3_missing()) GTEST_SKIP() << *missing;
    HostedDevice device;
    ASSERT_TRUE(device.server);
    // bacpypes3 takes a CreateObject refusal only in the CreateObject-Error
    // form (error type [0] and the first failed element [1]).
    auto argv = peer_arguments(venv_python, bacpypes3_script, fmt::format("{}/8:{}", bacpypes3_address, peer_port));
    argv.push_back("--refused");
    const auto result = test::run_peer_script(std::move(argv), 90s);
    ASSERT_TRUE(result);
    expect_peer_changed_the_device(*result, device, FormalErrors::Read);
}

TEST(ObjectFilePeers, BacpyCreatesDeletesAndFilesOnOurDevice) {
    if (const auto missing = test::bacpy_missing()) GTEST_SKIP() << *missing;
    HostedDevice device;
    ASSERT_TRUE(device.server);
    // bac-py reads every Error PDU in the classic form, the CreateObject
    // refusal too.
    auto argv = peer_arguments(bacpy_python, bacpy_script, fmt::format("{}:{}", bacpy_address, peer_port));
    argv.push_back("--refused");
    const auto result = test::run_peer_script(std::move(argv), 90s);
    ASSERT_TRUE(result);
    expect_peer_changed_the_device(*result, device, FormalErrors::ReadAsClassic);
}

}  // namespace
}  // namespace bacnet::object_file_peer_test::object_file_peer_test
