// The official CometD client on the device layer's network: the three outcomes of the 2 s
// PTP poll as a web client sees them. A jitter change alone arrives as "$.network.PTP.Status"
// on "/ravenna/status"; a new grandmaster too, and the sessions are told; a new domain
// arrives as the whole "$.network.PTP" on "/ravenna/settings". A PTP setting sent by the
// client comes back as the device's answer.
//   node ptp_client.mjs <ptp_cometd_server>

import {checker, newClient, sleep, startServer, waitFor} from "../../common/cometd_official.mjs";

const [serverPath] = process.argv.slice(2);
const {check, failures} = checker("PTP");
const {server, port} = await startServer(serverPath);
const lines = [];
let partial = "";
server.stdout.on("data", (d) => {
    const parts = (partial + d).split("\n");
    partial = parts.pop();
    lines.push(...parts);
});
// Sends one command and resolves with the server's answer line.
async function command(text) {
    const seen = lines.length;
    server.stdin.write(text + "\n");
    check(await waitFor(() => lines.length > seen, 10000), `server answers "${text}"`);
    return lines[seen];
}

const c = newClient(port, "websocket");
const settings = [];
const status = [];
const hs = await new Promise((r) => c.handshake(r));
check(hs.successful === true, "handshake");
for (const [channel, list] of [["/ravenna/settings", settings], ["/ravenna/status", status]]) {
    const sub = await new Promise((r) => c.subscribe(channel, (m) => list.push(m.data), r));
    check(sub.successful === true, `subscribes to ${channel}`);
}
const ptpSettings = () => settings.filter((d) => d.path === "$.network.PTP");
const ptpStatus = () => status.filter((d) => d.path === "$.network.PTP.Status");

// Nothing changes: a poll publishes nothing.
await sleep(2500);
check(ptpSettings().length === 0 && ptpStatus().length === 0, "an unchanged PTP publishes nothing");

// Status only.
await command("jitter 5");
check(await waitFor(() => ptpStatus().length === 1, 6000), "a jitter change publishes the status");
const s1 = ptpStatus()[0] || {value: {}};
check(s1.value.Jitter === 5 && s1.value.GMID === "00-00-5E-10-00-00-00-01", `status holds the jitter (${JSON.stringify(s1.value)})`);
check(ptpSettings().length === 0, "and nothing on /ravenna/settings");
check(await command("changes") === "CHANGES 0", "and the sessions are not told");

// A new grandmaster: status only, sessions told.
await command("gmid 144115188350451712");  // 00-00-5E-10-00-00-00-02
check(await waitFor(() => ptpStatus().length === 2, 6000), "a grandmaster change publishes the status");
const s2 = ptpStatus()[1] || {value: {}};
check(s2.value.GMID === "00-00-5E-10-00-00-00-02", `with the new grandmaster (${s2.value.GMID})`);
check(ptpSettings().length === 0, "and nothing on /ravenna/settings");
check(await command("changes") === "CHANGES 1", "and the sessions are told");

// A new domain: the whole PTP object on the settings channel, sessions told.
await command("domain 4");
check(await waitFor(() => ptpSettings().length === 1, 6000), "a domain change publishes the whole PTP object");
const p = ptpSettings()[0] || {value: {}};
check(p.value.Domain === 4 && p.value.DSCP === 46 && p.value.Status && p.value.Master,
      `with domain, DSCP, Master and Status (${JSON.stringify(p.value)})`);
check(ptpStatus().length === 2, "and no separate status");
check(await command("changes") === "CHANGES 2", "and the sessions are told");

// A setting from this client: the device takes it and the poll it forces answers the
// sender as well.
c.publish("/service/ravenna/settings", {path: "$.network.PTP", value: {Domain: 6}});
check(await waitFor(() => ptpSettings().length === 2, 6000), "a domain setting is answered");
const q = ptpSettings()[1] || {value: {}};
check(q.value.Domain === 6, `with the device's new domain (${q.value.Domain})`);

await new Promise((r) => c.disconnect(r));
server.stdin.end();
await waitFor(() => server.exitCode !== null, 10000);
if (server.exitCode === null) server.kill();
console.log(failures() === 0 ? "PASS" : `${failures()} failure(s)`);
process.exit(failures() === 0 ? 0 : 1);
