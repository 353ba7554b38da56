// Two official CometD clients (websocket and long-polling) on the device layer's request
// channels: answers reach the asker alone, also while publication is suspended; unknown
// commands and queries come back as errors; the device-layer queries give their exact
// results for the driver's frame size and rate; the commands log their texts and call
// their hooks; a settings message is echoed to the other client only, and a created
// session reaches both.
//   node commands_client.mjs <commands_cometd_server>

import {checker, newClient, sleep, startServer, waitFor} from "../../common/cometd_official.mjs";

const [serverPath] = process.argv.slice(2);
const {check, failures} = checker("commands");
const {server, port} = await startServer(serverPath);
let output = "";
server.stdout.on("data", (d) => output += d);
// Sends a line to the server and waits for its "DONE".
const tell = async (line) => {
    server.stdin.write(line + "\n");
    check(await waitFor(() => output.includes(`DONE ${line}\n`), 10000), `server did "${line}"`);
    output = output.replace(`DONE ${line}\n`, "");
};

const a = newClient(port, "websocket");
const b = newClient(port, "long-polling");
const seen = {a: {settings: [], query: []}, b: {settings: [], query: []}};
for (const [name, c] of [["a", a], ["b", b]]) {
    const hs = await new Promise((r) => c.handshake(r));
    check(hs.successful === true, `${name} handshake`);
    for (const [channel, key] of [["/ravenna/settings", "settings"], ["/ravenna/query", "query"]]) {
        const sub = await new Promise((r) => c.subscribe(channel, (m) => seen[name][key].push(m.data), r));
        check(sub.successful === true, `${name} subscribes to ${channel}`);
    }
}
const publish = (c, channel, data) => new Promise((r) => c.publish(channel, data, r));
const command = (c, data) => publish(c, "/service/ravenna/commands", data);
const query = (c, data) => publish(c, "/service/ravenna/query", data);
const settings = (c, data) => publish(c, "/service/ravenna/settings", data);
const isWhole = (d) => d.path === "$" && d.value && d.value.identity && Array.isArray(d.value.ios);
const quiet = async (what) => {
    await sleep(500);
    check(seen.b.settings.length === 0 && seen.b.query.length === 0, `${what}: the other client received nothing`);
};
const clear = () => { for (const s of Object.values(seen)) { s.settings.length = 0; s.query.length = 0; } };

// "update": the whole state to the asker alone; no command means update too.
for (const data of [{command: "update"}, {}]) {
    clear();
    check((await command(a, data)).successful === true, `update ${JSON.stringify(data)} accepted`);
    check(await waitFor(() => seen.a.settings.some(isWhole), 10000), `update ${JSON.stringify(data)}: the asker gets the whole state`);
    await quiet(`update ${JSON.stringify(data)}`);
}

// While publication is suspended the answer still goes out, to the asker only.
clear();
await tell("suspend");
check((await command(a, {command: "update"})).successful === true, "update while suspended accepted");
check(await waitFor(() => seen.a.settings.some(isWhole), 10000), "update while suspended: answered");
await quiet("update while suspended");
await tell("resume");

// Errors come back in the reply; nothing is published.
clear();
const bogus = await command(a, {command: "bogus"});
check(bogus.successful === false && String(bogus.error).startsWith("Unknown command: bogus (known: update, "),
      `bogus command: ${bogus.error}`);
const capital = await query(a, {query: "Sessions"});
check(capital.successful === false && String(capital.error).startsWith("Unknown query: Sessions (known: sessions, "),
      `query "Sessions": ${capital.error}`);
await sleep(300);
check(seen.a.query.length === 0 && seen.a.settings.length === 0, "errors publish nothing");

// The discovery queries; "devices_ex" is answered under the name "devices".
clear();
check((await query(a, {query: "devices_ex"})).successful === true, "devices_ex accepted");
check(await waitFor(() => seen.a.query.length === 1, 10000), "devices_ex answered");
const devicesEx = seen.a.query[0] || {};
check(devicesEx.query === "devices" && Array.isArray(devicesEx.result), `devices_ex answered as ${JSON.stringify(devicesEx)}`);
for (const q of ["sessions", "sessions_ex"]) {
    clear();
    await query(a, {query: q});
    check(await waitFor(() => seen.a.query.length === 1, 10000), `${q} answered`);
    check(JSON.stringify(seen.a.query[0]) === JSON.stringify({query: q, result: []}),
          `${q} with nothing registered: ${JSON.stringify(seen.a.query[0])}`);
}
await quiet("queries");

// The device layer's queries, for what the driver reports.
const layer = [
    ["frame 64", "sessionSinkDelays", [0, 128, 192, 256, 320, 1024, 2048]],
    ["frame 256", "sessionSinkDelays", [0, 512, 768, 1024, 1280]],
    ["frame 170", "sessionSinkDelays", [0, 340, 510, 680, 850, 1024, 2048]],
    ["frame 170", "frameSize", [170]],
    ["rate 48000", "sessionSourceCodecs", ["L16", "L24"]],
    ["rate 352800", "sessionSourceCodecs", ["L16", "L24", "DSD64", "DSD64_32", "DSD128", "DSD128_32", "DSD256"]],
];
for (const [setting, q, result] of layer) {
    clear();
    await tell(setting);
    check((await query(a, {query: q})).successful === true, `${q} accepted`);
    check(await waitFor(() => seen.a.query.length === 1, 10000), `${q} answered`);
    const got = JSON.stringify(seen.a.query[0]);
    check(got === JSON.stringify({query: q, result}), `${q} at ${setting}: ${got}`);
}
await tell("suspend");
clear();
await query(a, {query: "frameSize"});
check(await waitFor(() => seen.a.query.length === 1, 10000), "frameSize answered while suspended");
await tell("resume");
await quiet("device-layer queries");

// Commands: their log texts and hooks; nothing reaches the clients.
const commands = [
    ["shutdown", "SHUTDOWN!!!!!!!!!!!!!!!!!!!!", "shutdown"],
    ["reboot", "REBOOT!!!!!!!!!!!!!!!!!!!!", "reboot"],
    ["reboot_rescue", "REBOOT IN RESCUE MODE!!!!!!!!!!!!!!!!!!!!", "reboot_rescue"],
    ["restart", "RESTART !!!!!!!!!!!!!!!!!!!!", "restart"],
    ["save", "SAVE!!!!!!!!!!!!!!!!!!!!", "save /tmp/tovren-commands-test.json"],
];
clear();
for (const [name, log, hook] of commands) {
    check((await command(a, {command: name})).successful === true, `${name} accepted`);
    check(await waitFor(() => output.includes(`HOOK ${hook}\n`) && output.includes(log), 10000),
          `${name}: logged and hooked`);
}
await sleep(300);
check(seen.a.settings.length === 0 && seen.a.query.length === 0, "commands answer nothing");
await quiet("commands");

// A settings message: echoed to the other client, not to its sender.
clear();
const rename = {path: "$.ios[?(@.id=='1')][0].ins[0]", value: {name: "Mic"}};
check((await settings(a, rename)).successful === true, "input rename accepted");
check(await waitFor(() => seen.b.settings.some((d) => d.path === rename.path && d.value.name === "Mic"), 10000),
      "the other client receives the echo");
await sleep(500);
check(!seen.a.settings.some((d) => d.path === rename.path), "the sender does not");
check(output.includes("HOOK ins 1 0 Mic\n"), "the device's rename hook was called");

// A rename of an input the io does not have is an error to its sender.
clear();
const past = await settings(a, {path: "$.ios[?(@.id=='1')][0].ins[5]", value: {name: "Far"}});
check(past.successful === false && past.error === "no input 5 in io 1", `rename past the inputs: ${past.error}`);
await sleep(300);
check(seen.b.settings.length === 0, "and nothing is echoed");

// A created session reaches both clients.
clear();
const created = (d) => d.path === "$.sessions.sinks" && Array.isArray(d.value) && d.value[0] && d.value[0].name === "In";
check((await settings(b, {path: "$.sessions.sinks[?(@.id==0)][0]", value: {name: "In"}})).successful === true,
      "sink creation accepted");
check(await waitFor(() => seen.a.settings.some(created) && seen.b.settings.some(created), 10000),
      "the creation reaches both clients");

for (const c of [a, b]) await new Promise((r) => c.disconnect(r));
server.stdin.end();
await waitFor(() => server.exitCode !== null, 10000);
if (server.exitCode === null) server.kill();
console.log(failures() === 0 ? "PASS" : `${failures()} failure(s)`);
process.exit(failures() === 0 ? 0 : 1);
