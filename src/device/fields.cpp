/*
 * Gives each name declared in the header its text, as a constant pointer to a string literal. The
 * include matters: a const variable at namespace scope is local to its file unless an earlier
 * declaration says extern, so without it other files would fail to link. The literals live as long
 * as the program, so a JSON value may hold the pointer without a copy. The pointers are set before
 * any code runs, so static initialisers elsewhere can use them in any order.
 */
#include "device/fields.h"

namespace device {

namespace channels {
const char* const settings_channel = "/ravenna/settings";
const char* const query_channel = "/ravenna/query";
const char* const status_channel = "/ravenna/status";
const char* const meter_channel = "/ravenna/meter";
const char* const monitoring_meters_channel = "/ravenna/monitoring_meters";
const char* const logs_channel = "/ravenna/logs";
// In CometD a channel under /service/ carries messages between one client and the server and is
// not broadcast to subscribers. "/service/ravenna/settings" and "/ravenna/settings" are therefore
// two separate channels, though they end alike.
const char* const service_settings_channel = "/service/ravenna/settings";
const char* const service_commands_channel = "/service/ravenna/commands";
const char* const service_query_channel = "/service/ravenna/query";
}  // namespace channels

namespace fields {
// No key below contains '.' or '[', the characters at which follow_path ends a step. A key with
// either in it could not be reached through a path.
const char* const path = "path";
const char* const io = "io";
const char* const data = "data";
const char* const command = "command";
const char* const query = "query";
const char* const result = "result";
const char* const name = "name";
const char* const value = "value";
const char* const identity = "identity";
const char* const network = "network";
const char* const hostname = "hostname";
// Keys match by exact case, so "st2022_7_mode" would be a different member; the same goes for
// manual_SDP and ignore_refclk_GMID.
const char* const ST2022_7_mode = "ST2022_7_mode";
const char* const interfaces = "interfaces";
const char* const ifname = "ifname";
const char* const vlan_id = "vlan_id";
const char* const config = "config";
const char* const link = "link";
const char* const address = "address";
const char* const address_user_defined = "address_user_defined";
const char* const address_sec = "address_sec";
const char* const address_user_defined_sec = "address_user_defined_sec";
const char* const advertised_name = "advertised_name";
const char* const advertised_name_sec = "advertised_name_sec";
const char* const auto_unicast_mode = "auto_unicast_mode";
const char* const netmask = "netmask";
const char* const gateway = "gateway";
const char* const clock = "clock";
const char* const id = "id";
const char* const domain = "domain";
const char* const prio1 = "prio1";
const char* const prio2 = "prio2";
const char* const announce = "announce";
const char* const sync = "sync";
const char* const state = "state";
const char* const master = "master";
const char* const accuracy = "accuracy";
const char* const offset = "offset";
const char* const dscp = "dscp";
const char* const refclk_ptp_traceable = "refclk_ptp_traceable";
const char* const ios = "ios";
const char* const ins = "ins";
const char* const outs = "outs";
const char* const configured = "configured";
const char* const configuration = "configuration";
const char* const capabilities = "capabilities";
const char* const sessions = "sessions";
const char* const sinks = "sinks";
const char* const source = "source";
const char* const manual_SDP = "manual_SDP";
const char* const sources = "sources";
const char* const code = "code";
const char* const streams = "streams";
const char* const codec = "codec";
const char* const enabled = "enabled";
const char* const ttl = "ttl";
const char* const payload_type = "payload_type";
const char* const delay = "delay";
const char* const ignore_refclk_GMID = "ignore_refclk_GMID";
const char* const stats = "stats";
const char* const map = "map";
const char* const sdp = "sdp";
const char* const payload = "payload";
const char* const origin = "origin";
const char* const port = "port";
const char* const slave_only = "slaveOnly";
const char* const delay_mechanism = "delayMechanism";
// The name is spelled this way because class is a C++ keyword and cannot name a variable.
const char* const clazz = "class";
const char* const seconds = "sec";
const char* const nanos = "nsec";
const char* const sample_rate = "sampleRate";
const char* const channel_count_cap = "channelCountCapture";
const char* const channel_count_play = "channelCountPlay";
const char* const audio_block_size = "audioBlockSize";
const char* const output_ports = "output_interfaces";
const char* const input_ports = "input_interfaces";
const char* const frame_size = "frameSize";
const char* const clock_domain = "clockDomain";
// This text is also the start of "channelCountCapture" and "channelCountPlay", so a lookup must
// compare the length as well as the letters, as member() in follow_path.cpp does.
const char* const channel_count = "channelCount";
}  // namespace fields

}  // namespace device
