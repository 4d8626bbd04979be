// A message the cloud broker delivers to the client (which subscribes to
// nothing, yet a broker may send), handed to the client's receive callback
// as the MQTT library hands it over, without a broker: topic, payload and
// MQTT 5 properties allocated by the library's allocator, for the client
// to free. The input: flags (bit 0: the topic's length is given, else it
// is NUL-terminated and the length 0, as the library does; bits 1..2:
// QoS; bit 3 retained; bit 4 duplicate), the topic's length, the number
// of properties, then each property as a code index, a length byte and its
// bytes, then the topic, the rest the payload. Between messages the
// library's other reports (a lost connection with its cause, a delivery)
// arrive when flag bit 5 is set.

#include "FuzzTarget.h"

#include "vision/MqttClient.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <cstring>
#include <string>

// Named, not anonymous: the replay library compiles several targets as one unit.
namespace MqttMessageFuzz {

// The properties a PUBLISH may carry.
constexpr MQTTPropertyCodes Codes[] = {
    MQTTPROPERTY_CODE_PAYLOAD_FORMAT_INDICATOR,
    MQTTPROPERTY_CODE_MESSAGE_EXPIRY_INTERVAL,
    MQTTPROPERTY_CODE_TOPIC_ALIAS,
    MQTTPROPERTY_CODE_RESPONSE_TOPIC,
    MQTTPROPERTY_CODE_CORRELATION_DATA,
    MQTTPROPERTY_CODE_USER_PROPERTY,
    MQTTPROPERTY_CODE_SUBSCRIPTION_IDENTIFIER,
    MQTTPROPERTY_CODE_CONTENT_TYPE,
};

// A copy in the library's memory (never empty: the library frees it).
char* LibraryCopy(const std::uint8_t* data, std::size_t size, bool terminate)
{
    auto* copy = static_cast<char*>(MQTTAsync_malloc(size + (terminate ? 1 : 0) + 1));
    std::memcpy(copy, data, size);
    if (terminate)
        copy[size] = '\0';
    return copy;
}

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::size_t Left() const { return size - at; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    const std::uint8_t* Take(std::size_t& count)
    {
        count = std::min(count, Left());
        const std::uint8_t* start = data + at;
        at += count;
        return start;
    }
};

void AddProperty(MQTTProperties& properties, Input& in)
{
    MQTTProperty property{};
    property.identifier = Codes[in.Byte() % std::size(Codes)];
    std::size_t length = in.Byte();
    const std::uint8_t* bytes = in.Take(length);
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(length, 4); ++i)
        number |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    switch (MQTTProperty_getType(property.identifier)) {
    case MQTTPROPERTY_TYPE_BYTE: property.value.byte = static_cast<unsigned char>(number); break;
    case MQTTPROPERTY_TYPE_TWO_BYTE_INTEGER: property.value.integer2 = static_cast<unsigned short>(number); break;
    case MQTTPROPERTY_TYPE_FOUR_BYTE_INTEGER:
    case MQTTPROPERTY_TYPE_VARIABLE_BYTE_INTEGER: property.value.integer4 = number & 0x0FFFFFFF; break;
    case MQTTPROPERTY_TYPE_UTF_8_STRING_PAIR: {
        // The first half the key, the second the value.
        const std::size_t half = length / 2;
        property.value.data = {static_cast<int>(half), const_cast<char*>(reinterpret_cast<const char*>(bytes))};
        property.value.value = {static_cast<int>(length - half),
                                const_cast<char*>(reinterpret_cast<const char*>(bytes + half))};
        break;
    }
    default:
        property.value.data = {static_cast<int>(length), const_cast<char*>(reinterpret_cast<const char*>(bytes))};
        break;
    }
    MQTTProperties_add(&properties, &property);
}

Zorvan::Cloud::MqttClient& Client()
{
    // The library sets its allocator up with its first client, as the
    // cloud client's connection attempt does before anything arrives; this
    // one never connects.
    static const MQTTAsync library = [] {
        MQTTAsync handle = nullptr;
        MQTTAsync_create(&handle, "tcp://127.0.0.1:1", "fuzz", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        return handle;
    }();
    (void)library;
    // No robot, never enabled: nothing connects.
    static Zorvan::Cloud::MqttClient client(nullptr);
    return client;
}

} // namespace MqttMessageFuzz

ZORVAN_FUZZ_ENTRY(mqtt_message)
{
    using namespace MqttMessageFuzz;
    Zorvan::Cloud::MqttClient& client = Client();
    Input in{data, size};
    const std::uint8_t flags = in.Byte();
    std::size_t topicLength = in.Byte();
    const int propertyCount = in.Byte() % 8;

    auto* message = static_cast<MQTTAsync_message*>(MQTTAsync_malloc(sizeof(MQTTAsync_message)));
    *message = MQTTAsync_message_initializer;
    for (int i = 0; i < propertyCount && in.Left() > 0; ++i)
        AddProperty(message->properties, in);
    const bool lengthGiven = (flags & 1) != 0;
    const std::uint8_t* topic = in.Take(topicLength);
    char* const topicCopy = LibraryCopy(topic, topicLength, !lengthGiven);
    std::size_t payloadLength = in.Left();
    const std::uint8_t* payload = in.Take(payloadLength);
    message->payload = payloadLength == 0 ? nullptr : LibraryCopy(payload, payloadLength, false);
    message->payloadlen = static_cast<int>(payloadLength);
    message->qos = (flags >> 1) & 3;
    message->retained = (flags >> 3) & 1;
    message->dup = (flags >> 4) & 1;
    message->msgid = static_cast<int>(topicLength);

    if (flags & 0x20) {
        const std::string cause(reinterpret_cast<const char*>(topic), topicLength);
        client.OnConnectionLost(cause.c_str());
        client.OnMessageDelivered(static_cast<int>(payloadLength));
    }
    // The library reads the answer: true when the message was taken (and
    // freed by the client).
    if (client.OnMessageReceived(topicCopy, lengthGiven ? static_cast<int>(topicLength) : 0, message) == 0) {
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topicCopy);
    }
    return 0;
}
