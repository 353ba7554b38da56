/*
 * Declares the shared texts as extern pointers whose values are set in fields.cpp, so each
 * including file refers to the same variable instead of getting its own. A new key needs a line in
 * both files: declared here alone, it fails to link once used; defined there alone, it stays
 * invisible to the others. As the values are not seen here, the names cannot serve in constant
 * expressions such as array sizes or static_assert.
 */
#pragma once
// The JSON keys of the device model and the CometD channels of the device, defined once
// so that every module writes the same texts (member names are kept by reference).

namespace device {

namespace channels {
extern const char* const settings_channel;           // "/ravenna/settings"
extern const char* const query_channel;              // "/ravenna/query"
extern const char* const status_channel;             // "/ravenna/status"
extern const char* const meter_channel;              // "/ravenna/meter"
extern const char* const monitoring_meters_channel;  // "/ravenna/monitoring_meters"
extern const char* const logs_channel;               // "/ravenna/logs"
extern const char* const service_settings_channel;   // "/service/ravenna/settings"
extern const char* const service_commands_channel;   // "/service/ravenna/commands"
extern const char* const service_query_channel;      // "/service/ravenna/query"
}  // namespace channels

namespace fields {
// Texts equal to the names.
extern const char* const path;
extern const char* const io;
// These are pointers, not arrays: sizeof gives the size of a pointer, and the length has to come
// from strlen or something like it. Comparing one with received text by == compares addresses, not
// letters.
extern const char* const data;
extern const char* const command;
extern const char* const query;
extern const char* const result;
extern const char* const name;
extern const char* const value;
extern const char* const identity;
extern const char* const network;
extern const char* const hostname;
extern const char* const ST2022_7_mode;
extern const char* const interfaces;
extern const char* const ifname;
extern const char* const vlan_id;
extern const char* const config;
// Short names such as link, sync and clock also exist as global C or POSIX functions. Writing
// fields::link keeps them apart, while a using-directive for this namespace can make the plain
// name ambiguous.
extern const char* const link;
extern const char* const address;
extern const char* const address_user_defined;
extern const char* const address_sec;
// The _sec suffix comes after _user_defined, not before it; a key built in the other order would
// name a member that does not exist here.
extern const char* const address_user_defined_sec;
extern const char* const advertised_name;
extern const char* const advertised_name_sec;
extern const char* const auto_unicast_mode;
extern const char* const netmask;
extern const char* const gateway;
extern const char* const clock;
extern const char* const id;
extern const char* const domain;
extern const char* const prio1;
extern const char* const prio2;
extern const char* const announce;
extern const char* const sync;
extern const char* const state;
extern const char* const master;
extern const char* const accuracy;
extern const char* const offset;
extern const char* const dscp;
extern const char* const refclk_ptp_traceable;
extern const char* const ios;
extern const char* const ins;
extern const char* const outs;
extern const char* const configured;
extern const char* const configuration;
extern const char* const capabilities;
extern const char* const sessions;
extern const char* const sinks;
// The singular and the plural below are separate keys, one letter apart, and the compiler accepts
// either in place of the other because they have the same type.
extern const char* const source;
extern const char* const manual_SDP;
extern const char* const sources;
extern const char* const code;
extern const char* const streams;
extern const char* const codec;
extern const char* const enabled;
extern const char* const ttl;
extern const char* const payload_type;
extern const char* const delay;
extern const char* const ignore_refclk_GMID;
extern const char* const stats;
extern const char* const map;
extern const char* const sdp;
extern const char* const payload;
extern const char* const origin;
extern const char* const port;
// Texts that differ from the names.
extern const char* const slave_only;          // "slaveOnly"
extern const char* const delay_mechanism;     // "delayMechanism"
extern const char* const clazz;               // "class"
extern const char* const seconds;             // "sec"
extern const char* const nanos;               // "nsec"
extern const char* const sample_rate;         // "sampleRate"
extern const char* const channel_count_cap;   // "channelCountCapture"
extern const char* const channel_count_play;  // "channelCountPlay"
extern const char* const audio_block_size;    // "audioBlockSize"
// The code says ports where the JSON says interfaces, and the plain interfaces key above is a
// third, different member.
extern const char* const output_ports;        // "output_interfaces"
extern const char* const input_ports;         // "input_interfaces"
extern const char* const frame_size;          // "frameSize"
extern const char* const clock_domain;        // "clockDomain"
extern const char* const channel_count;       // "channelCount"
}  // namespace fields

}  // namespace device
