// Two devices on one wire: device A in host "a", device B in host "b" of a pair fixture,
// each with its own avahi daemon, SAP on the link, driven only from outside by the official
// CometD client and checked with tools that are not ours (avahi-browse, curl, ffprobe,
// tshark, /proc/net/igmp). Runs in host "a" (netns.sh run <fixture> a node ...):
//   node wire_story.mjs <wire_device>
// 1. A makes a source; B's host browses it, fetches and DESCRIBEs its SDP, hears its SAP.
// 2. B makes a sink on its name: B resolves, DESCRIBEs A, joins the group, hands its driver
//    a record matching A's SDP; the sink is started (2), then receiving (3) with packets.
// 3. A's source changes its TTL: SAP deletion + announcement, and B follows the ANNOUNCE.
// 4. B's sink goes to "sap://" + the name; silent, it is resolved again after six ticks;
//    A deletes the source: SAP deletion, DNS-SD withdrawn; B's sink is back to "not heard"
//    (0) with no SDP.

import {execFile, spawn} from "node:child_process";
import readline from "node:readline";
import {checker, newClient, sleep, startServer, waitFor} from "../../common/cometd_official.mjs";

const [wireDevice] = process.argv.slice(2);
const {check, failures} = checker("wire");
const netns = process.env.TOVREN_NETNS, fixture = process.env.TOVREN_FIXTURE;
if (!netns || !fixture) {
    console.log("needs a pair fixture (ctest -L netns)");
    process.exit(77);
}
const tickMs = 2000;  // the device timer's period
// tshark reads every dissector before it captures: many seconds on a loaded machine.
const captureStartMs = 90000;

// argv run in host h; resolves with its standard output (whatever the exit code).
const inHost = (h, argv, timeout = 60000) => new Promise((resolve) => {
    execFile(netns, ["run", fixture, h, ...argv], {encoding: "utf8", timeout, maxBuffer: 1 << 24},
             (err, stdout) => resolve(stdout || ""));
});
const harness = (what, h) => new Promise((resolve) => {
    execFile(netns, [what, fixture, h], {encoding: "utf8"}, (err, stdout) => resolve((stdout || "").trim()));
});

// A device process in host h, its output kept; "tell" sends a line and waits for its DONE.
async function device(h) {
    const address = await harness("addr", h), ifname = await harness("ifname", h);
    const {server, port} = await startServer(netns, ["run", fixture, h, wireDevice, address, ifname]);
    const d = {server, port, address, output: ""};
    server.stdout.on("data", (chunk) => d.output += chunk);
    d.tell = async (line) => {
        const mark = d.output.length;
        server.stdin.write(line + "\n");
        check(await waitFor(() => d.output.indexOf(`DONE ${line}\n`, mark) >= 0, 10000), `${h}: driver "${line}"`);
    };
    // RECORD lines of sinks or sources, parsed, in order.
    // Device log lines share standard output (and leave colour codes before ours).
    d.records = (kind) => [...d.output.matchAll(/RECORD (\d+) (\w+) dest=(\S+) port=(\d+) pt=(\d+) channels=(\d+) codec=(\w*)/g)]
        .filter((m) => m[2] === kind)
        .map((m) => ({handle: m[1], dest: m[3], port: Number(m[4]), pt: Number(m[5]), channels: Number(m[6]), codec: m[7]}));
    d.client = newClient(port, "websocket", address);
    d.seen = [];
    const hs = await new Promise((r) => d.client.handshake(r));
    check(hs.successful === true, `${h}: handshake`);
    const sub = await new Promise((r) => d.client.subscribe("/ravenna/settings", (m) => d.seen.push(m.data), r));
    check(sub.successful === true, `${h}: subscribed to /ravenna/settings`);
    d.answers = [];
    const q = await new Promise((r) => d.client.subscribe("/ravenna/query", (m) => d.answers.push(m.data), r));
    check(q.successful === true, `${h}: subscribed to /ravenna/query`);
    // The "sessions" query's answer: the sessions this device hears (DNS-SD names and "sap://" ones).
    d.sessions = async () => {
        const mark = d.answers.length;
        await new Promise((r) => d.client.publish("/service/ravenna/query", {query: "sessions"}, r));
        const answer = () => d.answers.slice(mark).find((x) => x.query === "sessions");
        return (await waitFor(() => answer(), 10000)) ? answer().result : null;
    };
    d.settings = (data) => new Promise((r) => d.client.publish("/service/ravenna/settings", data, r));
    // The whole state, as "update" answers it to the asker.
    d.state = async () => {
        const mark = d.seen.length;
        await new Promise((r) => d.client.publish("/service/ravenna/commands", {command: "update"}, r));
        const whole = () => d.seen.slice(mark).find((x) => x.path === "$" && x.value && x.value.sessions);
        return (await waitFor(() => whole(), 10000)) ? whole().value : null;
    };
    return d;
}

// tshark on b's link: one line per SAP packet, "type;origin;session name;ttl".
function sapCapture() {
    const tshark = spawn(netns, ["run", fixture, "b", "sh", "-c",
        "exec tshark -l -n -i veth1 -f 'udp port 9875' -T fields -E separator=';' " +
        "-e sap.flags.t -e sap.originating_source -e sdp.session_name -e sdp.connection_info.ttl 2>&1"],
                         {stdio: ["ignore", "pipe", "ignore"]});
    const c = {lines: [], started: false, tshark};
    readline.createInterface({input: tshark.stdout}).on("line", (line) => {
        if (line.includes("Capture started")) c.started = true;
        const f = line.split(";");
        if (f.length === 4 && (f[0] === "0" || f[0] === "1"))
            c.lines.push({type: f[0] === "0" ? "announcement" : "deletion", origin: f[1], name: f[2],
                          ttls: f[3].split(",")});
    });
    // Waits for a packet after index from for which pred holds; its index, or -1.
    c.wait = async (pred, from = 0, ms = 20000) => {
        let at = -1;
        await waitFor(() => (at = c.lines.findIndex((p, i) => i >= from && pred(p))) >= 0, ms);
        return at;
    };
    return c;
}

// Resolved avahi-browse lines in host h for the RAVENNA session sub-type.
async function browse(h) {
    const out = await inHost(h, ["avahi-browse", "-rpt", "_ravenna_session._sub._rtsp._tcp"]);
    return out.split("\n").filter((l) => l.startsWith("=")).map((l) => l.split(";"))
        .map((f) => ({name: f[3], address: f[7], port: f[8]}));
}

// The names avahi-browse in host h lists for the sub-type, not resolved: avahi-browse -rt
// waits for every resolve it began, and one of a session going meanwhile never ends.
async function browsedNames(h) {
    const out = await inHost(h, ["avahi-browse", "-pt", "_ravenna_session._sub._rtsp._tcp"]);
    return out.split("\n").filter((l) => l.startsWith("+")).map((l) => l.split(";")[3]);
}

const sap = sapCapture();
check(await waitFor(() => sap.started, captureStartMs), "tshark listens on b's link");
const A = await device("a");
const B = await device("b");
const name = `Wire-${process.pid}`;

// --- 1. A makes a source --------------------------------------------------------------
const created = (d) => d.path === "$.sessions.sources" && Array.isArray(d.value) && d.value[0] && d.value[0].name === name;
check((await A.settings({path: "$.sessions.sources[?(@.id==0)][0]", value: {name, io: "io0"}})).successful === true,
      "A: source creation accepted");
check(await waitFor(() => A.seen.some(created), 15000), "A: the new source is published");
const sourceId = (A.seen.find(created) || {value: [{}]}).value[0].id;
const sourcePath = `$.sessions.sources[?(@.id==${sourceId})][0]`;
check(await waitFor(() => A.records("source").length === 1, 15000), "A: the source's stream is handed to A's driver");

let listed = null;
for (const end = Date.now() + 30000; !listed && Date.now() < end; await sleep(300))
    listed = (await browse("b")).find((l) => l.name === name);
check(listed && listed.address === A.address && Number(listed.port) === A.port,
      `avahi-browse on b lists the source at A's address and port (${JSON.stringify(listed)})`);

const sdpUrl = `http://${A.address}:${A.port}/by-name/${name}`;
const sdp = await inHost("b", ["curl", "-s", "--max-time", "10", sdpUrl]);
check(sdp.includes(`s=${name}\r\n`), `curl on b fetches the SDP by name:\n${sdp}`);
const m = /^m=audio (\d+) RTP\/AVP (\d+)\r$/m.exec(sdp) || [];
const c = /^c=IN IP4 ([\d.]+)\/(\d+)\r$/m.exec(sdp) || [];
const rtpmap = /^a=rtpmap:(\d+) (\w+)\/(\d+)\/(\d+)\r$/m.exec(sdp) || [];
const described = {dest: c[1], ttl: Number(c[2]), port: Number(m[1]), pt: Number(m[2]), codec: rtpmap[2],
                   channels: Number(rtpmap[4])};
check(described.dest && described.port && described.codec, `the SDP names group, port and codec (${JSON.stringify(described)})`);

const probe = await inHost("b", ["sh", "-c", `exec ffprobe -v debug -timeout 5000000 rtsp://${A.address}:${A.port}/by-name/${name} 2>&1`]);
check(probe.includes(`s=${name}`) && probe.includes(`c=IN IP4 ${described.dest}/`), "ffprobe on b DESCRIBEs it");

check(await sap.wait((p) => p.type === "announcement" && p.origin === A.address && p.name === name) >= 0,
      "tshark on b decodes A's SAP announcement of it");

// --- 2. B makes a sink on that name ---------------------------------------------------
const sinkCreated = (d) => d.path === "$.sessions.sinks" && Array.isArray(d.value) && d.value[0] && d.value[0].name === "rx";
check((await B.settings({path: "$.sessions.sinks[?(@.id==0)][0]",
                          value: {name: "rx", io: "io0", source: name, map: [0, 1, 2, 3, 4, 5, 6, 7]}})).successful === true,
      "B: sink creation accepted");
check(await waitFor(() => B.seen.some(sinkCreated), 15000), "B: the new sink is published");
const sinkId = (B.seen.find(sinkCreated) || {value: [{}]}).value[0].id;
const sinkPath = `$.sessions.sinks[?(@.id==${sinkId})][0]`;
const sink = async () => ((await B.state()) || {sessions: {sinks: []}}).sessions.sinks.find((s) => s.id === sinkId);
const sinkCode = async () => { const s = await sink(); return s ? s.state.code : undefined; };
const sinkReaches = async (code, ms) => {
    let now;
    const end = Date.now() + ms;
    while ((now = await sinkCode()) !== code && Date.now() < end) await sleep(300);
    return now;
};

check(await waitFor(() => B.records("sink").length >= 1, 30000), "B: the sink hands a record to B's driver");
const record = B.records("sink")[0] || {};
for (const key of ["dest", "port", "pt", "channels", "codec"])
    check(record[key] === described[key], `B's record ${key} ${record[key]} is A's ${described[key]}`);
const hex = (addr) => addr.split(".").map((o) => Number(o).toString(16).toUpperCase().padStart(2, "0")).reverse().join("");
const igmp = await inHost("b", ["cat", "/proc/net/igmp"]);
check(igmp.includes(hex(described.dest)), `B's host joined ${described.dest} (/proc/net/igmp on b):\n${igmp}`);
{
    const code = await sinkReaches(2, 15000);
    check(code === 2, `B: the sink is started (2, now ${code})`);
}
{
    const s = await sink();
    check(s && s.state.rtspHost === A.address, `B DESCRIBEd A (rtspHost ${s && s.state.rtspHost})`);
}
await B.tell("packets");
check(await sinkReaches(3, 5 * tickMs + 10000) === 3, "B: the sink receives (3) once the driver reports packets");

// --- 3. A's source changes: B follows -------------------------------------------------
const from = sap.lines.length;
check((await A.settings({path: sourcePath, value: {streams: [{ttl: 32}]}})).successful === true, "A: TTL change accepted");
const deletion = await sap.wait((p) => p.type === "deletion" && p.origin === A.address, from);
check(deletion >= 0, "tshark on b: A's SAP deletion of the old description");
check(await sap.wait((p) => p.type === "announcement" && p.origin === A.address && p.name === name && p.ttls.includes("32"),
                     deletion + 1) > deletion,
      `tshark on b: then the announcement of the new one (TTL 32): ${JSON.stringify(sap.lines.slice(from))}`);
let followed = false;
for (const end = Date.now() + 20000; !followed && Date.now() < end; await sleep(300)) {
    const s = await sink();
    followed = !!s && s.state.sdp.sdp.includes(`c=IN IP4 ${described.dest}/32`);
}
check(followed, "B's sink follows A's ANNOUNCE: its SDP has the new TTL");
check(await waitFor(() => B.records("sink").length >= 2, 15000), "B: the sink set its stream up again");

// --- 4. B goes to SAP; A deletes the source -------------------------------------------
const before = B.records("sink").length;  // taken first: the set-up may beat the reply
check((await B.settings({path: sinkPath, value: {source: `sap://${name}`}})).successful === true,
      "B: switch to sap:// accepted");
check(await waitFor(() => B.records("sink").length > before, 20000), "B: the sink resolved through SAP and set up");
{
    const s = await sink();
    check(s && s.source === `sap://${name}` && s.state.sdp.name === name, `B's sink source is ${s && s.source}`);
}
check(await sinkReaches(3, 5 * tickMs + 10000) === 3, "B: receiving again");

{
    const heard = await B.sessions();
    check(heard && heard.includes(name) && heard.includes(`sap://${name}`),
          `B hears the session by DNS-SD and SAP: ${JSON.stringify(heard)}`);
}
await B.tell("silence");
const silent = Date.now();
const code = await sinkReaches(2, 10 * tickMs + 15000);
const waited = Date.now() - silent;
check(code === 2, `B: the silent sink is resolved again (state ${code}, after ${waited} ms)`);
check(waited >= 5 * tickMs, "not before six ticks without packets");

const gone = sap.lines.length;
check((await A.settings({path: sourcePath, value: null})).successful === true, "A: source deletion accepted");
check(await sap.wait((p) => p.type === "deletion" && p.origin === A.address, gone) >= 0, "tshark on b: SAP deletion");
let withdrawn = false;
for (const end = Date.now() + 30000; !withdrawn && Date.now() < end; await sleep(300))
    withdrawn = !(await browsedNames("b")).includes(name);
check(withdrawn, "avahi-browse on b: the session is withdrawn");
let forgotten = false;
for (const end = Date.now() + 30000; !forgotten && Date.now() < end; await sleep(300)) {
    const heard = await B.sessions();
    forgotten = !!heard && !heard.includes(name) && !heard.includes(`sap://${name}`);
}
check(forgotten, "B no longer lists the session (DNS-SD removal and SAP deletion seen by B)");
check(await sinkReaches(0, 10000) === 0, "B: the SAP sink of the deleted session is back to 0 (not heard)");
{
    const s = await sink();
    check(s && s.state.sdp.sdp === "" && s.state.sdp.name === "", "B: its SDP is gone");
}

for (const d of [A, B]) {
    await new Promise((r) => d.client.disconnect(r));
    d.server.stdin.end();
}
for (const d of [A, B])
    check(await new Promise((r) => d.server.exitCode !== null ? r(d.server.exitCode) : d.server.on("exit", r)) === 0,
          "device exits cleanly");
sap.tshark.kill();
if (failures() !== 0) for (const [h, d] of [["A", A], ["B", B]]) console.log(`--- ${h}'s output:\n${d.output}`);
console.log(failures() === 0 ? "PASS" : `${failures()} failure(s)`);
process.exit(failures() === 0 ? 0 : 1);
