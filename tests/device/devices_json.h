/*
 * Calls svc.devices on an empty JSON array and turns the entries back into device_info values
 * keyed by device name.
 */
#pragma once
// Reads back what device::adservice::devices writes, for tests.

#include <map>
#include <string>

#include "device/adservice.h"
#include "tools/json.h"

namespace test {

inline std::map<std::string, device::adservice::device_info> devices_of(const device::adservice& svc) {
    rapidjson::PoolDocument doc(1);
    doc.SetArray();
    svc.devices(doc, doc.GetAllocator());
    std::map<std::string, device::adservice::device_info> out;
    for (const auto& v : doc.GetArray()) {
        device::adservice::device_info d;
        d.if_port_id = v["if_port_id"].GetUint();
        d.ourself = v["ourself"].GetBool();
        d.name = v["name"].GetString();
        d.hostname = v["hostname"].GetString();
        d.address = v["address"].GetString();
        d.port = static_cast<std::uint16_t>(v["port"].GetUint());
        // The explicit length keeps a NUL byte inside a record, where the fields above end at the
        // first one.
        for (const auto& t : v["txt_records"].GetArray()) d.txt_records.emplace_back(t.GetString(), t.GetStringLength());
        // emplace keeps the first of two entries with the same name.
        out.emplace(d.name, d);
    }
    return out;
}

}  // namespace test
