// Posting a body and acting on the server's reply: registration result, new
// pass key, location, the server's key messages and the plug states of a
// key transaction. Link thread only.
#include "server/HTTPSClient.h"

#include <json/json.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "config/Err.h"
#include "config/Reg.h"
#include "platform/WinError.h"

namespace kss {

namespace {

// Zeroing the compiler may not drop: the bytes held a secret.
void secureZero(void* p, size_t n)
{
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n--)
        *b++ = 0;
}

// Keys of the reply. A key whose value has another type than expected counts
// as absent, and a root that is not an object has no keys.
const Json::Value* member(const Json::Value& object, std::string_view key)
{
    if (!object.isObject())
        return nullptr;
    return object.find(key.data(), key.data() + key.size());
}

const Json::Value* stringMember(const Json::Value& object, std::string_view key)
{
    const Json::Value* v = member(object, key);
    return v && v->isString() ? v : nullptr;
}

const Json::Value* arrayMember(const Json::Value& object, std::string_view key)
{
    const Json::Value* v = member(object, key);
    return v && v->isArray() ? v : nullptr;
}

// An integer, 0 when missing or not an integer; the caller keeps the low bits.
int64_t intMember(const Json::Value& object, std::string_view key)
{
    const Json::Value* v = member(object, key);
    if (!v)
        return 0;
    if (v->isInt64())
        return v->asInt64();
    if (v->isUInt64())
        return static_cast<int64_t>(v->asUInt64());
    return 0;
}

// One pair as a hex number read as far as it has digits: "a" then "g"
// gives 0x0a, a pair without a leading digit 0x00.
uint8_t hexPair(char high, char low)
{
    int h = hexDigit(high);
    if (h < 0)
        return 0;
    int l = hexDigit(low);
    return static_cast<uint8_t>(l < 0 ? h : h * 16 + l);
}

// A kssp entry as a station message.
StationMessage entryToMessage(const Json::Value& entry)
{
    StationMessage m{};
    std::memset(m.data, 0xFF, sizeof m.data);
    m.address = static_cast<uint8_t>(intMember(entry, "address"));
    m.seq = static_cast<uint8_t>(intMember(entry, "seq"));
    if (member(entry, "ack")) {
        m.control = CONTROL_ACK;
        return m;
    }
    if (member(entry, "nak")) {
        m.control = static_cast<uint8_t>(CONTROL_NAK | (intMember(entry, "nak") & CONTROL_LENGTH_MASK));
        return m;
    }
    m.type = static_cast<uint8_t>(intMember(entry, "type"));
    if (const Json::Value* data = stringMember(entry, "data")) {
        // Read as the NUL-terminated text it stands for.
        const char* s = data->asCString();
        uint8_t count = 1;
        size_t n = 0;
        while (n < MESSAGE_DATA_BYTES && s[2 * n] != 0 && s[2 * n + 1] != 0) {
            m.data[n] = hexPair(s[2 * n], s[2 * n + 1]);
            ++n;
            ++count;
        }
        m.control = count;
    }
    return m;
}

// JSON with comments allowed. Nesting deeper than the reader's limit makes
// it throw; that too is a reply that does not parse.
bool parseReply(const char* reply, Json::Value& root)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;   // comments are allowed, not kept
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(reply, reply + std::strlen(reply), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

uint32_t regStateFromText(const std::string& text)
{
    static const struct {
        const char* text;
        uint32_t result;
    } table[] = {
        {"ok", REG_REGISTERED},         {"registered", REG_REGISTERED}, {"reregister", REG_NOT_REGISTERED},
        {"unregistered", REG_NOT_REGISTERED}, {"bad_pass", REG_BAD_PASS}, {"locked", REG_LOCKED},
        {"refused", REG_SERVER_REFUSED},
    };
    for (const auto& row : table)
        if (text == row.text)
            return row.result;
    return REG_NONE;
}

uint32_t plugStateFromText(const std::string& text)
{
    if (text == "confirm")
        return 5;
    if (text == "done")
        return 6;
    if (text == "aborted")
        return 7;
    return 0;
}

} // namespace

void HTTPSClient::scrubPassKey()
{
    if (cRequest)
        secureZero(cRequest.get(), PASS_KEY_SCRUB_BYTES);
}

void HTTPSClient::setReceivedLength(uint32_t length)
{
    cbReceived = length < MAX_REPLY_BYTES ? length : MAX_REPLY_BYTES;
    if (cReceive)
        cReceive[cbReceived] = 0;
}

void HTTPSClient::makeBuffers()
{
    if (!cRequest)
        cRequest = std::make_unique_for_overwrite<char[]>(REQUEST_BUFFER_BYTES);
    if (!cReceive)
        cReceive = std::make_unique_for_overwrite<char[]>(RECEIVE_BUFFER_BYTES);
}

void HTTPSClient::releaseBuffers()
{
    if (cReceive)
        secureZero(cReceive.get(), cbReceived);
    scrubPassKey();
    cRequest.reset();
    cReceive.reset();
    cbRequest = 0;
    cbReceived = 0;
}

bool HTTPSClient::post(const char16_t* path, const char* formData, uint32_t& errorCode)
{
    if (bExit)
        return false;
    if (Log::messages())
        Log::write(stationId_, "HTTPSClient::post");
    errorCode = 0;
    try {
        makeBuffers();
        char* body = cRequest.get();
        size_t length = 0;
        const size_t formLength = formData ? std::strlen(formData) : 0;

        char key[PASS_KEY_BUFFER_BYTES];
        uint32_t keyError = 0;
        if (reg_.getPassKey(key, sizeof key, keyError)) {
            const size_t keyLength = strnlen(key, sizeof key - 1);
            std::memcpy(body, "pass_key=", 9);
            std::memcpy(body + 9, key, keyLength);
            length = 9 + keyLength;
            secureZero(key, sizeof key);
            if (formLength != 0)
                body[length++] = '&';
        } else {
            secureZero(key, sizeof key);
            if (keyError != 0)
                throw Err(keyError, stationId_) << "Error setting pass key";
        }
        if (formLength > REQUEST_BUFFER_BYTES - 1 - length)
            throw Err(stationId_) << "HTTPSClient::post: request body of " << static_cast<uint64_t>(length + formLength)
                                  << " bytes exceeds the request buffer of " << REQUEST_BUFFER_BYTES << " bytes";
        if (formLength != 0)
            std::memcpy(body + length, formData, formLength);
        length += formLength;
        body[length] = 0;
        cbRequest = static_cast<uint32_t>(length);
        setReceivedLength(0);

        const bool replied = transport_->post(*this, path, errorCode);
        // Also when the transport failed before it could send.
        scrubPassKey();
        return replied;
    } catch (Err& e) {
        scrubPassKey();
        errorCode = e.code();
        e.finish();
        return false;
    } catch (const std::exception& e) {
        scrubPassKey();
        errorCode = 0;
        Err(stationId_) << "HTTPSClient::post: " << e.what();
        return false;
    }
}

void HTTPSClient::reportTransportFailure(uint32_t errorCode)
{
    uint32_t result;
    switch (errorCode) {
    case 1:
        result = REG_NETWORK_DOWN;
        break;
    case platform::ERROR_WINHTTP_TIMEOUT:
    case platform::ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case platform::ERROR_WINHTTP_CANNOT_CONNECT:
        result = REG_SERVER_UNREACHABLE;
        break;
    case platform::ERROR_WINHTTP_LOGIN_FAILURE:
    case platform::ERROR_WINHTTP_CONNECTION_ERROR:
    case platform::ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        result = REG_SERVER_REFUSED;
        break;
    default:
        result = REG_SERVER_ERROR;
        break;
    }
    controller_.setRegState(result, errorCode);
}

bool HTTPSClient::postAndProcess(const char16_t* path, const char* formData)
{
    // However this ends, the post's buffers go with it.
    struct Release {
        HTTPSClient& link;
        ~Release() { link.releaseBuffers(); }
    } release{*this};
    // Without the station's identity there is no pass key to speak for it:
    // nothing is sent and the reply counts as missing.
    bool replied = false;
    if (reg_.hashInputLength() != 0) {
        uint32_t errorCode = 0;
        if (!post(path, formData, errorCode)) {
            lastPostFailed_ = true;
            reportTransportFailure(errorCode);
            return false;
        }
        lastPostFailed_ = false;
        replied = true;
    }
    uint32_t skipPlugs;
    {
        // A reset since the post began: the reply (or the reset plug's part
        // of it) belongs to the conversation before it.
        std::lock_guard g(lock_);
        skipPlugs = resetSincePost_;
        if (skipPlugs == ALL_PLUGS)
            return true;
    }
    return processReply(replied ? cReceive.get() : nullptr, skipPlugs);
}

bool HTTPSClient::processReply(const char* reply, uint32_t skipPlugs)
{
    const auto skipped = [skipPlugs](uint32_t address) { return address < 32 && (skipPlugs & (1u << address)) != 0; };
    if (!reply) {
        Log::write(stationId_, "Windows error 0");
        controller_.setRegState(REG_SERVER_ERROR, 0);
        return false;
    }

    Json::Value root;
    if (!parseReply(reply, root)) {
        Log::write(stationId_, std::string("Error parsing JSON string from server. Raw message follows:\n"
                                           "----------------------\n") +
                                   reply + "\n----------------------\n");
        controller_.setRegState(REG_SERVER_ERROR, 0);
        return false;
    }

    uint32_t result = REG_SERVER_ERROR;
    uint32_t code = 0;
    bool changed = false;   // the station's location or pass key must be passed on to it

    bool keyStored = true;
    const Json::Value* newPassKey = stringMember(root, "new_pass_key");
    if (newPassKey && newPassKey->asCString()[0] == 0) {
        // An empty key would wipe the one the station holds and lock it out.
        Log::write(stationId_, "HTTPSClient: empty new_pass_key in response from server ignored");
        newPassKey = nullptr;
    }
    if (const Json::Value* v = newPassKey) {
        uint32_t storeError = 0;
        if (reg_.setPassKey(v->asCString(), storeError)) {
            changed = true;
        } else {
            keyStored = false;
            result = REG_SERVER_ERROR;
            code = storeError;
        }
    }
    if (keyStored) {
        if (const Json::Value* v = stringMember(root, "reg_state")) {
            const std::string text = v->asString();
            result = regStateFromText(text);
            if (result == REG_NONE) {
                result = REG_SERVER_ERROR;
                Log::write(stationId_, "reg_state value '" + text + "' not recognized");
            }
        } else {
            result = REG_SERVER_ERROR;
            Log::write(stationId_, "reg_state not found in response from server");
        }
    }

    if (const Json::Value* v = stringMember(root, "location")) {
        if (controller_.setLocation(v->asCString()))
            changed = true;
    }
    controller_.setRegState(result, code);
    if (changed)
        controller_.sendStationStore();

    if (const Json::Value* v = stringMember(root, "_error"))
        Log::write(stationId_, "_error from server: " + v->asString());

    if (result != REG_REGISTERED)
        return false;

    bool queued = false;
    if (const Json::Value* kssp = arrayMember(root, "kssp")) {
        for (const Json::Value& entry : *kssp) {
            // An element that is not an object carries no message.
            if (!entry.isObject())
                continue;
            const StationMessage m = entryToMessage(entry);
            if (skipped(m.address))
                continue;
            if (m.type == MessageType::KeyError && !m.isAck()) {
                Log::write(stationId_, "KSSP ERROR from server: " + messageEntry(m));
                controller_.setRegState(REG_SERVER_ERROR, 0);
                controller_.setPlugState(m.address, 7);
            } else if (m.isNak()) {
                Log::write(stationId_, "KSSP NAK from server: " + messageEntry(m));
            } else {
                std::lock_guard g(lock_);
                // Answers to priority requests jump the queue, the latest first.
                if (isPriorityRecord(m))
                    aMsgFromServer.push_front(m);
                else
                    aMsgFromServer.push_back(m);
                queued = true;
            }
        }
    }
    if (const Json::Value* tran = arrayMember(root, "tran_state")) {
        for (const Json::Value& entry : *tran) {
            const Json::Value* state = stringMember(entry, "state");
            if (!state || skipped(static_cast<uint32_t>(intMember(entry, "address"))))
                continue;
            if (uint32_t plugState = plugStateFromText(state->asString()); plugState != 0)
                controller_.setPlugState(static_cast<uint32_t>(intMember(entry, "address")), plugState);
        }
    }
    if (queued)
        controller_.signalServerMessages();
    return true;
}

} // namespace kss
