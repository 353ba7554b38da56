// The official CometD client on the device layer's sink: the first device timer tick
// publishes the stream status on "/ravenna/status" and the sink's move to receiving on
// "/ravenna/settings", with the RTCP placeholders only in that published state.
//   node sink_status_client.mjs <sink_cometd_server>

import {checker, newClient, startServer, waitFor} from "../../common/cometd_official.mjs";

const [serverPath] = process.argv.slice(2);
const {check, failures} = checker("sink");
const {server, port} = await startServer(serverPath);

const c = newClient(port, "websocket");
const settings = [];
const status = [];
const hs = await new Promise((r) => c.handshake(r));
check(hs.successful === true, "handshake");
for (const [channel, list] of [["/ravenna/settings", settings], ["/ravenna/status", status]]) {
    const sub = await new Promise((r) => c.subscribe(channel, (m) => list.push(m.data), r));
    check(sub.successful === true, `subscribes to ${channel}`);
}

const path = "$.sessions.sinks[?(@.id==1)][0]";
check(await waitFor(() => status.length >= 2, 15000), `two ticks of status (${status.length})`);
const s = status[0] || {};
check(s.path === path + ".state", `status path (${s.path})`);
const ifs = (s.value && s.value.rtp_interfaces) || [];
check(ifs.length === 1 && ifs[0].status === 16 && ifs[0].min_time === 1000, `interface status ${JSON.stringify(ifs)}`);
check(s.value && s.value.rtp_state === 1, "rtp_state 1 (receiving normally)");

const receiving = () => settings.find((d) => d.path === path && d.value && d.value.state && d.value.state.code === 3);
check(await waitFor(receiving, 15000), "the sink's move to receiving is published");
const stats = ((((receiving() || {}).value || {}).streams || [])[0] || {}).stats || {};
check(Array.isArray(stats.rtcpPackets) && stats.rtcpPackets.length === 10 &&
      stats.rtcpPackets.every((p) => p.dlsr === 0 && p.jitter === 0 && p.lost === 0 && p.lostTotal === 0),
      "ten zeroed RTCP entries");
check(typeof stats.cname === "string" && stats.cname.includes("@"), `a cname (${stats.cname})`);

await new Promise((r) => c.disconnect(r));
server.stdin.end();
await waitFor(() => server.exitCode !== null, 10000);
if (server.exitCode === null) server.kill();
console.log(failures() === 0 ? "PASS" : `${failures()} failure(s)`);
process.exit(failures() === 0 ? 0 : 1);
