// Property access: by address, by device instance and fanned out over many
// devices.
#include "bacnet/client/services.hpp"

#include "services_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace bacnet {

namespace asio = boost::asio;
using asio::awaitable;
using namespace services_detail;

namespace {

/// The confirmed request to a resolved device: routed through its router, or
/// to its MAC on the local network.
awaitable<Result<Bytes>> confirmed_to(BACnetClient& client, const ResolvedDeviceAddress& device,
                                      ConfirmedServiceChoice service_choice, ServiceOctets service_data) {
    // device.mac is the first hop in both branches. With a route it names the router, and the
    // final address travels separately as network and MAC.
    if (device.route) {
        co_return co_await client.confirmed_request_routed(device.mac, device.route->network, device.route->mac,
                                                           service_choice, service_data);
    }
    co_return co_await client.confirmed_request(device.mac, service_choice, service_data);
}

/// Looks the device up, encodes `request` and sends it to the device.
template <class Request>
awaitable<Result<Bytes>> confirmed_to_device(BACnetClient& client, std::uint32_t device_instance,
                                             ConfirmedServiceChoice service_choice, const Request& request) {
    // The lookup comes first, so an unknown instance fails before any encoding. `device` and
    // `data` stay in this frame because the send takes views of them.
    Result<ResolvedDeviceAddress> device = co_await resolve_device(client, device_instance);
    if (!device) co_return fail(std::move(device.error()));
    Result<ByteBuffer> data = encode_request(request);
    if (!data) co_return fail(std::move(data.error()));
    co_return co_await confirmed_to(client, *device, service_choice, data->span());
}

WritePropertyRequest write_request(ObjectIdentifier object, PropertyIdentifier property, ServiceOctets value,
                                   std::optional<std::uint8_t> priority, std::optional<std::uint32_t> array_index) {
    // The octets are copied, so the request no longer depends on the caller's buffer. They must
    // already be an encoded property value. The record's order differs from the parameters: array
    // index before the value, priority last.
    return {object, property, array_index, std::vector<std::uint8_t>(value.begin(), value.end()), priority};
}

Result<void> read_range_mismatch(const char* message) { return fail(Error::decoding(0, message)); }

// ---------------------------------------------------------------------------
// Fan-out: a fixed number of workers on one strand, each taking the next
// request in list order as soon as its previous one has finished.

template <class Request, class Record>
struct FanOut {
    // A reference, not a copy: the list must outlive every worker and must not be changed while
    // they run. The public fan-out functions hold it as a by-value parameter.
    const std::vector<Request>& requests;
    // Index of the next request nobody has taken yet, shared by the workers.
    std::size_t next = 0;
    // Records are appended as requests finish, so their order can differ from the request order.
    // Match them by the device instance stored in each.
    std::vector<Record> results;
};

// A plain function pointer has no captures, so nothing can dangle while the coroutine it starts is
// suspended.
template <class Request, class Record>
using PerDevice = awaitable<Record> (*)(BACnetClient&, const Request&);

template <class Request, class Record>
awaitable<void> fan_out_worker(BACnetClient& client, FanOut<Request, Record>& state,
                               PerDevice<Request, Record> per_device) {
    while (state.next < state.requests.size()) {
        // Test and increment happen without a suspension between them, so on one strand no two
        // workers take the same index. With 5 requests and 2 workers, the first takes 0, the
        // second takes 1, and whichever finishes first takes 2.
        const Request& request = state.requests[state.next++];
        // The worker gives up the strand while it awaits, which lets the others run. A failed
        // request still yields a record, so the loop goes on to the next one.
        state.results.push_back(co_await per_device(client, request));
    }
}

template <class Request, class Record>
awaitable<Result<std::vector<Record>>> fan_out(BACnetClient& client, const std::vector<Request>& requests,
                                               std::optional<std::size_t> max_concurrent,
                                               PerDevice<Request, Record> per_device) {
    const std::size_t limit = max_concurrent.value_or(default_max_concurrent);
    // A limit of zero would start no workers and return an empty list that looks like success, so
    // it is refused.
    if (limit == 0) co_return fail(Error::encoding("max_concurrent must be at least 1"));

    FanOut<Request, Record> state{requests, 0, {}};
    state.results.reserve(requests.size());
    // No more workers than requests: a limit of 10 with 3 requests starts 3. An empty list gives 0
    // workers, skips the group and returns an empty list successfully.
    const std::size_t workers = std::min(limit, requests.size());
    if (workers > 0) {
        // The workers share `state`: one strand keeps them from running at once.
        const auto strand = asio::make_strand(co_await asio::this_coro::executor);
        using Worker = decltype(asio::co_spawn(strand, fan_out_worker(client, state, per_device), asio::deferred));
        std::vector<Worker> group;
        group.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            // With asio::deferred nothing runs yet; the operation is merely stored, and the
            // parallel group starts them all together. The vector allows a number of workers known
            // only at run time.
            group.push_back(asio::co_spawn(strand, fan_out_worker(client, state, per_device), asio::deferred));
        }
        // Waiting for all is essential: the workers hold references to `state` in this frame, and
        // returning after the first completion would leave the rest using a destroyed object.
        auto [order, exceptions] = co_await asio::experimental::make_parallel_group(std::move(group))
                                       .async_wait(asio::experimental::wait_for_all(), asio::deferred);
        // Failed requests are inside the records, so only thrown exceptions arrive here. They are
        // rethrown after all workers have ended; the first in launch order wins, and the collected
        // results are lost.
        for (const std::exception_ptr& e : exceptions) {
            if (e) std::rethrow_exception(e);
        }
    }
    // `results` is a member and not a local variable, so without std::move the vector would be
    // copied.
    co_return std::move(state.results);
}

// Each result is awaited into a local before the record is built: the
// compiler mishandles an aggregate initializer that contains a co_await.
awaitable<DeviceReadResult> read_one(BACnetClient& client, const DeviceReadRequest& r) {
    // A failure, including a device missing from the table, is stored in the record instead of
    // ending the fan-out.
    Result<ReadPropertyACK> result =
        co_await read_property_from_device(client, r.device_instance, r.object_id, r.property_id, r.array_index);
    co_return DeviceReadResult{r.device_instance, std::move(result)};
}

awaitable<DeviceWriteResult> write_one(BACnetClient& client, const DeviceWriteRequest& r) {
    // Mind the argument order: priority comes before the array index.
    Result<void> result = co_await write_property_to_device(client, r.device_instance, r.object_id, r.property_id,
                                                            r.value, r.priority, r.array_index);
    co_return DeviceWriteResult{r.device_instance, std::move(result)};
}

awaitable<DeviceRpmResult> rpm_one(BACnetClient& client, const DeviceRpmRequest& r) {
    // The specifications are copied, since `r` is const and belongs to the shared request list.
    Result<ReadPropertyMultipleACK> result =
        co_await read_property_multiple_from_device(client, r.device_instance, r.read_access_specs);
    co_return DeviceRpmResult{r.device_instance, std::move(result)};
}

}  // namespace

// ---------------------------------------------------------------------------
// One address.

awaitable<Result<ReadPropertyACK>> read_property(BACnetClient& client, ServiceOctets mac, ObjectIdentifier object,
                                                 PropertyIdentifier property,
                                                 std::optional<std::uint32_t> array_index) {
    const ReadPropertyRequest request{object, property, array_index};
    co_return decoded<ReadPropertyACK>(co_await confirmed(client, mac, ConfirmedServiceChoice::READ_PROPERTY, request));
}

awaitable<Result<ReadPropertyACK>> read_property_routed(BACnetClient& client, ServiceOctets router_mac,
                                                        std::uint16_t dnet, ServiceOctets dadr,
                                                        ObjectIdentifier object, PropertyIdentifier property,
                                                        std::optional<std::uint32_t> array_index) {
    // The confirmed helper addresses a local MAC, so the routed form encodes for itself.
    // router_mac is the local hop, while dnet and dadr name the final device; the device table is
    // not consulted.
    Result<ByteBuffer> data = encode_request(ReadPropertyRequest{object, property, array_index});
    if (!data) co_return fail(std::move(data.error()));
    co_return decoded<ReadPropertyACK>(co_await client.confirmed_request_routed(
        router_mac, dnet, dadr, ConfirmedServiceChoice::READ_PROPERTY, data->span()));
}

awaitable<Result<void>> write_property(BACnetClient& client, ServiceOctets mac, ObjectIdentifier object,
                                       PropertyIdentifier property, ServiceOctets value,
                                       std::optional<std::uint8_t> priority,
                                       std::optional<std::uint32_t> array_index) {
    // An absent priority or array index is handed on as absent; no default is filled in here.
    const WritePropertyRequest request = write_request(object, property, value, priority, array_index);
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::WRITE_PROPERTY, request));
}

awaitable<Result<ReadPropertyMultipleACK>> read_property_multiple(
    BACnetClient& client, ServiceOctets mac, std::vector<ReadAccessSpecification> read_access_specs) {
    // The list is moved into the request, so a caller passing an rvalue avoids copying the
    // specifications.
    const ReadPropertyMultipleRequest request{std::move(read_access_specs)};
    co_return decoded<ReadPropertyMultipleACK>(
        co_await confirmed(client, mac, ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE, request));
}

awaitable<Result<void>> write_property_multiple(BACnetClient& client, ServiceOctets mac,
                                                std::vector<WriteAccessSpecification> write_access_specs) {
    const WritePropertyMultipleRequest request{std::move(write_access_specs)};
    // Several properties share one Result. On failure the caller learns that the request failed,
    // but this return type does not say which writes had been applied before it.
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::WRITE_PROPERTY_MULTIPLE, request));
}

awaitable<Result<ReadRangeAck>> read_range_from(BACnetClient& client, ServiceOctets mac, ReadRangeRequest request) {
    // The request is taken by value because it is needed again after the reply, to check the
    // acknowledgement against it.
    Result<ReadRangeAck> ack =
        decoded<ReadRangeAck>(co_await confirmed(client, mac, ConfirmedServiceChoice::READ_RANGE, request));
    if (!ack) co_return ack;
    // A reply that decodes well can still answer a different question; such a mismatch turns into
    // an error and the decoded data is dropped.
    if (Result<void> valid = validate_read_range_ack(request, *ack); !valid) co_return fail(std::move(valid.error()));
    co_return ack;
}

Result<void> validate_read_range_ack(const ReadRangeRequest& request, const ReadRangeAck& ack) {
    // Object, property and array index must echo the request before the range rules are applied,
    // so the first difference found decides the message.
    if (ack.object_id != request.object_id) {
        return read_range_mismatch("ReadRange ACK object identifier does not match the request");
    }
    if (ack.property_id != request.property_id) {
        return read_range_mismatch("ReadRange ACK property identifier does not match the request");
    }
    if (ack.array_index != request.array_index) {
        return read_range_mismatch("ReadRange ACK array index does not match the request");
    }
    constexpr const char* invalid_first = "ReadRange ACK first sequence number is invalid for the request range";
    // A first sequence number answers a request by sequence number or by
    // time only: by position or for the whole list it has no place.
    const bool by_position = request.range && std::holds_alternative<RangeByPosition>(*request.range);
    // An absent range means the whole list. In these two cases an acknowledgement without a first
    // sequence number passes, and one with any value fails, even 1.
    if (by_position || !request.range) {
        if (ack.first_sequence_number) return read_range_mismatch(invalid_first);
        return {};
    }
    if (ack.item_count != 0) {
        // value_or(0) treats a missing number like a zero one. With 3 items, a first sequence
        // number of 17 passes, while 0 or none is refused.
        if (ack.first_sequence_number.value_or(0) == 0) {
            return read_range_mismatch(
                "nonempty ReadRange By Sequence/Time ACK requires a nonzero first sequence number");
        }
    } else if (ack.first_sequence_number) {
        // With no items there is no first item to number, so an empty answer must leave the field
        // out.
        return read_range_mismatch(invalid_first);
    }
    return {};
}

// ---------------------------------------------------------------------------
// By device instance.

awaitable<Result<ReadPropertyACK>> read_property_from_device(BACnetClient& client, std::uint32_t device_instance,
                                                             ObjectIdentifier object, PropertyIdentifier property,
                                                             std::optional<std::uint32_t> array_index) {
    const ReadPropertyRequest request{object, property, array_index};
    // The route comes from the device table, so the caller need not know whether the device is
    // local or behind a router.
    co_return decoded<ReadPropertyACK>(
        co_await confirmed_to_device(client, device_instance, ConfirmedServiceChoice::READ_PROPERTY, request));
}

awaitable<Result<void>> write_property_to_device(BACnetClient& client, std::uint32_t device_instance,
                                                 ObjectIdentifier object, PropertyIdentifier property,
                                                 ServiceOctets value, std::optional<std::uint8_t> priority,
                                                 std::optional<std::uint32_t> array_index) {
    // The value octets are copied into the request before the device lookup suspends this
    // coroutine.
    const WritePropertyRequest request = write_request(object, property, value, priority, array_index);
    co_return discarded(
        co_await confirmed_to_device(client, device_instance, ConfirmedServiceChoice::WRITE_PROPERTY, request));
}

awaitable<Result<ReadPropertyMultipleACK>> read_property_multiple_from_device(
    BACnetClient& client, std::uint32_t device_instance, std::vector<ReadAccessSpecification> read_access_specs) {
    const ReadPropertyMultipleRequest request{std::move(read_access_specs)};
    // Here an unknown device, a refused encoding, a failed request and an undecodable reply all
    // end as the error of this one Result.
    co_return decoded<ReadPropertyMultipleACK>(
        co_await confirmed_to_device(client, device_instance, ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE, request));
}

awaitable<Result<void>> write_property_multiple_to_device(BACnetClient& client, std::uint32_t device_instance,
                                                          std::vector<WriteAccessSpecification> write_access_specs) {
    const WritePropertyMultipleRequest request{std::move(write_access_specs)};
    co_return discarded(co_await confirmed_to_device(client, device_instance,
                                                     ConfirmedServiceChoice::WRITE_PROPERTY_MULTIPLE, request));
}

// ---------------------------------------------------------------------------
// Fan-outs.

awaitable<Result<std::vector<DeviceReadResult>>> read_property_from_devices(BACnetClient& client,
                                                                           std::vector<DeviceReadRequest> requests,
                                                                           std::optional<std::size_t> max_concurrent) {
    // The by-value list lives in this frame while the workers refer to it, so the fan-out must be
    // awaited here. The outer Result fails for a zero limit; failures of single devices are in
    // their records.
    co_return co_await fan_out<DeviceReadRequest, DeviceReadResult>(client, requests, max_concurrent, &read_one);
}

awaitable<Result<std::vector<DeviceWriteResult>>> write_property_to_devices(
    BACnetClient& client, std::vector<DeviceWriteRequest> requests, std::optional<std::size_t> max_concurrent) {
    // Writes can overlap and finish in any order, even two to the same device. Pass a
    // max_concurrent of 1 when they must follow list order: the single worker then waits for each
    // before starting the next.
    co_return co_await fan_out<DeviceWriteRequest, DeviceWriteResult>(client, requests, max_concurrent, &write_one);
}

awaitable<Result<std::vector<DeviceRpmResult>>> read_property_multiple_from_devices(
    BACnetClient& client, std::vector<DeviceRpmRequest> requests, std::optional<std::size_t> max_concurrent) {
    // The limit counts requests, not properties: an entry with many specifications occupies one
    // worker until its reply arrives.
    co_return co_await fan_out<DeviceRpmRequest, DeviceRpmResult>(client, requests, max_concurrent, &rpm_one);
}

}  // namespace bacnet
