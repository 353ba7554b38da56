// Outside JSON text through the document layer: parse, write, copy, path lookup and merge
// into a device-like model. Input: a path on the first line, the message text after it.

#include <cstdint>
#include <string>

#include "tools/json.h"
#include "tools/log.h"
#include "tools/utf8.h"

namespace {

const char kModel[] =
    "{\"identity\":{\"name\":\"device\"},\"network\":{\"PTP\":{\"Master\":{\"Prio1\":128}}},"
    "\"sessions\":{\"sinks\":[{\"id\":1,\"name\":\"one\",\"map\":[0,1]},{\"id\":\"x\",\"name\":\"two\"}],"
    "\"sources\":[]},\"list\":[1,\"a\",null,true,{}]}";

}  // namespace

// The JSON layer reports what it cannot merge, one record each; keep the run quiet (dropped
// before they are formatted).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tools::set_log_level(tools::log_silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t eol = input.find('\n');
    std::string path = eol == std::string::npos ? input : input.substr(0, eol);
    std::string text = eol == std::string::npos ? std::string() : input.substr(eol + 1);

    rapidjson::PoolDocument model(0x1);
    model.Parse(kModel);
    rapidjson::PoolDocument message(0x2);
    message.Parse(text);
    if (!message.HasParseError()) {
        rapidjson::ValueRef m(message);
        std::string written = m.ToString();
        rapidjson::PoolDocument copy(0x3);
        const std::uint32_t fixed = size % 3 == 0 ? 4 : 0;
        rapidjson::ValueRef(copy).CopyFrom(message, copy.GetAllocator(), fixed);
        if (fixed == 0 && rapidjson::ValueRef(copy).ToString() != written) __builtin_trap();
        if (rapidjson::PoolValue* target = rapidjson::getSubValue2("$", model, path))
            rapidjson::ValueRef::UpdateFrom_Parser(message, *target);
        rapidjson::getSubValue2(path.substr(0, path.size() / 2), message, path);
    }
    rapidjson::ValueRef(model).ToString();

    // Text that is not UTF-8: a refused parse says where; a kept one loses exactly that.
    const bool refused = message.GetParseError() == rapidjson::kParseErrorStringInvalidEncoding;
    if (refused == message.m_sInvalidText.empty()) __builtin_trap();
    if (!message.HasParseError() && !tools::valid_utf8(rapidjson::ConstValueRef(message).ToString())) __builtin_trap();
    rapidjson::PoolDocument kept(0x4);
    kept.m_bKeepInvalidText = true;
    kept.Parse(text);
    if (!kept.HasParseError()) {
        rapidjson::DropInvalidText(kept, nullptr);
        if (!rapidjson::InvalidTextPath(kept).empty()) __builtin_trap();
        if (!tools::valid_utf8(rapidjson::ConstValueRef(kept).ToString())) __builtin_trap();
    }
    return 0;
}
