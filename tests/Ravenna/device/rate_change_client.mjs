// The official CometD client on the device-layer test device: the 2 s timer's stream
// status arrives on "/ravenna/status" about every 2 s; during a sample-rate change the
// client receives nothing on "/ravenna/settings" but, after it, exactly one whole state
// with the new rate and the restarted sessions.
//   node rate_change_client.mjs <rv_cometd_server>

import {checker, newClient, sleep, startServer, waitFor} from "../../common/cometd_official.mjs";

const [serverPath] = process.argv.slice(2);
const {check, failures} = checker("device layer");
const {server, port} = await startServer(serverPath);
let serverOutput = "";
server.stdout.on("data", (d) => serverOutput += d);
const rateDone = () => serverOutput.includes("RATE DONE\n");

const c = newClient(port, "websocket");
const settings = [];
const status = [];
const hs = await new Promise((r) => c.handshake(r));
check(hs.successful === true, "handshake");
for (const [channel, list] of [["/ravenna/settings", settings], ["/ravenna/status", status]]) {
    const sub = await new Promise((r) => c.subscribe(channel, (m) => list.push({at: Date.now(), data: m.data}), r));
    check(sub.successful === true, `subscribes to ${channel}`);
}

// The timer: one status per sink per tick, ticks 2 s apart.
check(await waitFor(() => status.length >= 6, 15000), `three ticks of status (${status.length})`);
const firstOfEach = [];  // arrival of the first status of each tick
for (const s of status) if (!firstOfEach.length || s.at - firstOfEach[firstOfEach.length - 1] > 1000) firstOfEach.push(s.at);
const gaps = firstOfEach.slice(1).map((t, i) => t - firstOfEach[i]);
check(gaps.length >= 2 && gaps.every((g) => g > 1500 && g < 2600), `ticks about 2 s apart (${gaps.join(", ")} ms)`);
check(status.every((s) => /^\$\.sessions\.sinks\[\?\(@\.id==[12]\)\]\[0\]\.status$/.test(s.data.path)),
      "status documents are the sinks' stream status");

// The rate change: nothing but one whole state on the settings channel.
const before = settings.length;
server.stdin.write("rate 96000\n");
check(await waitFor(rateDone, 15000), "rate change done");
check(await waitFor(() => settings.length > before, 15000), "a publication follows the change");
await sleep(1500);
const after = settings.slice(before).map((s) => s.data);
check(after.length === 1, `exactly one publication on /ravenna/settings (${after.length})`);
const whole = after[0] || {};
check(whole.path === "$" && whole.value && Array.isArray(whole.value.ios), "it is the whole state");
const ios = (whole.value && whole.value.ios) || [];
check(ios.length > 0 && ios[0].configuration && ios[0].configuration.sampleRate === 96000, "with the new rate");
const sinks = (whole.value && whole.value.sessions && whole.value.sessions.sinks) || [];
check(sinks.length === 2 && sinks.every((s) => s.state === 2), "and the sinks restarted (state 2)");

await new Promise((r) => c.disconnect(r));
server.stdin.end();
await waitFor(() => server.exitCode !== null, 10000);
if (server.exitCode === null) server.kill();
console.log(failures() === 0 ? "PASS" : `${failures()} failure(s)`);
process.exit(failures() === 0 ? 0 : 1);
