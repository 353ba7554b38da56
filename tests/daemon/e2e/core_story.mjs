// The running daemon seen from the far end of its link, with clients that are not ours:
//   node core_story.mjs          (at the far end: scripts/run peer node core_story.mjs)
//     curl reads get_device_status (identity members in order); the official CometD client
//     subscribes "/ravenna/settings", asks "update" and gets the whole state; it makes a
//     source by a configuration message and learns its id; curl GETs /by-id/<id> as
//     "application/sdp", which sdp-transform parses; ffprobe DESCRIBEs the same SDP over
//     RTSP; tshark inside the daemon's namespace decodes its SAP announcement; avahi-browse
//     lists the session; a sink on "http://<addr>:<port>/by-id/<id>" makes the simulated
//     driver hold a receiving stream to the source's group. Then the model read one way:
//     members named twice, bytes after a message, empty names, ids that name nothing, a
//     null rate refused over REST and a raw Bayeux peer with nothing changed or published;
//     a refused sink uses no id; the exact ptime at 44.1 kHz; sources past the automatic
//     multicast groups refused unless given an address; CometD's state equal to REST's.
//   node core_story.mjs saved    (on the host, after the stop)
//     the saved configuration holds the source and the sink, and nothing refused.
// Environment: what run_e2e.sh exports (TOVREN_RUN_*).

import {execFile, spawn} from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import transform from "sdp-transform";
import {checker, newClient, sleep, waitFor} from "../../common/cometd_official.mjs";
import {driverAt} from "./story_support.mjs";

const env = process.env;
const {check, failures} = checker("core");
const sourceName = "e2e-source", sinkName = "e2e-sink";
// tshark reads every dissector before it captures: many seconds on a loaded machine.
const captureStartMs = 90000;
// A publication the story waits for (the daemon sends it before its reply; a loaded
// machine may take long to pass it on).
const publishedMs = 60000;
const finish = () => process.exit(failures() ? 1 : 0);

if (process.argv[2] === "saved") {
    const config = env.TOVREN_RUN_CONFIG || path.join(env.TOVREN_RUN_STATE, "config.json");
    let saved = {};
    try {
        saved = JSON.parse(fs.readFileSync(config, "utf8"));
    } catch (e) {
        check(false, `the saved configuration ${config} reads (${e.message})`);
    }
    const sessions = saved.sessions || {};
    const source = (sessions.sources || []).find((s) => s.name === sourceName);
    const sink = (sessions.sinks || []).find((s) => s.name === sinkName);
    check(!!source, "the saved configuration holds the source");
    // Only what was acknowledged: no refused value, no probe, none of the many sources.
    const names = [...(sessions.sources || []), ...(sessions.sinks || [])].map((s) => s.name);
    check(names.length === 2 && !names.some((n) => /dup|nul-tail|e2e-refused|e2e-probe|e2e-many|e2e-given/.test(n) || n === ""),
          `the saved sessions are the source and the sink (${JSON.stringify(names)})`);
    check(!!sink && source && sink.source && sink.source.endsWith(`/by-id/${source.id}`),
          `it holds the sink on the source's URL (${sink && sink.source})`);
    finish();
}

const addr = env.TOVREN_RUN_DAEMON_ADDR, port = Number(env.TOVREN_RUN_PORT || 9090);
const run = env.TOVREN_RUN_SCRIPT, ifname = env.TOVREN_RUN_IF;
const control = env.TOVREN_RUN_DRIVER_CONTROL;
if (!addr || !run || !ifname || !control) {
    console.log("needs the environment of run_e2e.sh");
    process.exit(1);
}
const web = (p) => `http://${addr}:${port}${p}`;

// A program's standard output (and error, when asked), whatever its exit status.
const output = (argv, {stderr = false, timeout = 30000} = {}) => new Promise((resolve) => {
    execFile(argv[0], argv.slice(1), {encoding: "utf8", timeout, maxBuffer: 1 << 24},
             (err, out, errOut) => resolve((out || "") + (stderr ? errOut || "" : "")));
});

// One command on the simulated driver's control socket, one connection each.
const driver = driverAt(control);
const ipv4Number = (text) => text.split(".").reduce((n, x) => n * 256 + Number(x), 0);

// tshark inside the daemon's namespace: one line per SAP packet, "type;origin;session name".
function sapCapture() {
    const tshark = spawn(run, ["exec", "sh", "-c",
        `exec tshark -l -n -i ${ifname} -f 'udp port 9875' -T fields -E separator=';' ` +
        "-e sap.flags.t -e sap.originating_source -e sdp.session_name 2>&1"],
                         {stdio: ["ignore", "pipe", "ignore"]});
    const c = {lines: [], started: false, tshark};
    readline.createInterface({input: tshark.stdout}).on("line", (line) => {
        if (line.includes("Capture started")) c.started = true;
        const f = line.split(";");
        if (f.length === 3 && (f[0] === "0" || f[0] === "1"))
            c.lines.push({type: f[0] === "0" ? "announcement" : "deletion", origin: f[1], name: f[2]});
    });
    return c;
}

// 1. The device's status over plain HTTP.
const status = await output(["curl", "-s", "--max-time", "10", web("/commands/get_device_status")]);
let identity = {};
try {
    identity = JSON.parse(status).value.identity || {};
} catch (e) {
    check(false, `get_device_status is JSON (${status.slice(0, 200)})`);
}
check(JSON.stringify(Object.keys(identity)) === JSON.stringify(["vendor", "serial", "product", "name", "vendor_uid"]),
      `curl: the identity's members in order (${Object.keys(identity)})`);
check(identity.vendor === "Velmora" && identity.product === "Tovren" &&
      identity.vendor_uid === "5D3C1E7A-94B2-4F06-8A1D-2C7E9B40F513", `the identity's fixed values (${JSON.stringify(identity)})`);

// HEAD, then GET, on one keep-alive connection: the head announces a body it does not
// carry, so the GET after it goes on the same connection and is read whole.
const reuse = await output(["curl", "-s", "--max-time", "10", "-I", "-o", "/dev/null",
                            "-w", "%{http_code} %{size_download} %header{content-length}\\n", web("/commands/get_device_status"),
                            "--next", "-s", "--max-time", "10", "-o", "/dev/null",
                            "-w", "%{http_code} %{size_download} %{num_connects}\\n", web("/commands/get_device_status")]);
const [headLine = "", getLine = ""] = reuse.trim().split("\n");
const [headStatus, headBody, headLength] = headLine.split(" ").map(Number);
const [getStatus, getBody, getConnects] = getLine.split(" ").map(Number);
check(headStatus === 200 && headBody === 0 && headLength > 1000 && getStatus === 200 && getBody > 1000 &&
      getConnects === 0, `HEAD then GET on one connection (${reuse.trim()})`);
const brew = await output(["curl", "-s", "--max-time", "10", "-X", "BREW", "-o", "/dev/null", "-w", "%{http_code}",
                           web("/commands/get_device_status")]);
check(brew === "501", `an unknown method is 501 (${brew})`);

const sap = sapCapture();
check(await waitFor(() => sap.started, captureStartMs), "tshark listens in the daemon's namespace");

// 2. The official CometD client: "update" answers the whole state on "/ravenna/settings".
const client = newClient(port, "websocket", addr);
const seen = [];
const hs = await new Promise((r) => client.handshake(r));
check(hs.successful === true, "CometD handshake");
const sub = await new Promise((r) => client.subscribe("/ravenna/settings", (m) => seen.push(m.data), r));
check(sub.successful === true, "subscribed to /ravenna/settings");
await new Promise((r) => client.publish("/service/ravenna/commands", {command: "update"}, r));
const whole = () => seen.find((d) => d.path === "$" && d.value && d.value.identity);
check(await waitFor(whole, 15000), "\"update\" brings {\"path\":\"$\",…} with the whole state");
const state = (whole() || {}).value || {};
const io = ((state.ios || [])[0] || {}).id;
check(!!io, `the state names an io (${io})`);

// 3. A source made by a configuration message; its id comes back in the publication.
const settings = (data) => new Promise((r) => client.publish("/service/ravenna/settings", data, r));
check((await settings({path: "$.sessions.sources[?(@.id==0)][0]", value: {name: sourceName, io}})).successful === true,
      "source creation accepted");
const listed = (kind, name) => () => {
    for (const d of seen)
        if (d.path === `$.sessions.${kind}` && Array.isArray(d.value)) {
            const s = d.value.find((x) => x.name === name);
            if (s) return s;
        }
    return null;
};
check(await waitFor(listed("sources", sourceName), publishedMs), "the new source is published with its id");
const source = listed("sources", sourceName)() || {};
const id = source.id;

// 4. Its SDP over HTTP, parsed by sdp-transform.
const got = await output(["curl", "-s", "-i", "--max-time", "10", web(`/by-id/${id}`)]);
const [head, body = ""] = got.split("\r\n\r\n");
check(/^HTTP\/1\.[01] 200/.test(head) && /\r\ncontent-type: application\/sdp\r?$/im.test(head),
      `GET /by-id/${id}: 200 "application/sdp" (${head.split("\r\n").join(" | ")})`);
let sdp = {};
try {
    sdp = transform.parse(body);
} catch (e) {
    check(false, `sdp-transform parses it (${e.message})`);
}
const media = (sdp.media || [])[0] || {};
// sdp-transform keeps the TTL in the address ("239.1.2.3/15").
const group = ((media.connection || sdp.connection || {}).ip || "").split("/")[0];
const channels = Number(((media.rtp || [])[0] || {}).encoding || 0);
check(sdp.name === sourceName && sdp.origin && sdp.origin.address === addr,
      `sdp-transform: session name and origin (${sdp.name}, ${sdp.origin && sdp.origin.address})`);
check(!!group && media.type === "audio" && media.port > 0 && channels > 0,
      `sdp-transform: audio to ${group}:${media.port}, ${channels} channels`);

// 5. The same SDP over RTSP DESCRIBE (curl's command line cannot send DESCRIBE), then SETUP
// and PLAY as ffprobe does them: UDP unicast and TCP are refused (461), multicast is answered
// with the source's group and a session id, and PLAY with that session. No RTP needs to reach
// the far end: ffprobe then gives up waiting for packets after its time-out.
const probe = await output(["ffprobe", "-timeout", "5000000", "-loglevel", "trace", `rtsp://${addr}:${port}/by-id/${id}`],
                           {stderr: true});
check(probe.includes(`s=${sourceName}`) && probe.includes(`c=IN IP4 ${group}/`),
      "ffprobe DESCRIBEs the same SDP");
// ffprobe's trace: each request after "Sending:", each answer line as line='...'.
const answers = [];
for (const [, method, rest] of probe.matchAll(/Sending:\n(\w+) [^]*?--\n([^]*?)(?=Sending:\n|$)/g)) {
    const lines = [...rest.matchAll(/line='([^']*)'/g)].map((m) => m[1]);
    answers.push({method, status: lines[0] || "", lines});
}
const setups = answers.filter((a) => a.method === "SETUP");
const header = (a, name) => (a.lines.find((l) => l.toLowerCase().startsWith(name + ":")) || "").slice(name.length + 1).trim();
const taken = setups.find((a) => a.status.startsWith("RTSP/1.0 200"));
const transport = taken ? header(taken, "transport") : "";
check(setups.length >= 1 && setups.slice(0, -1).every((a) => a.status.startsWith("RTSP/1.0 461")) && !!taken &&
      transport.includes("multicast") && transport.includes(`destination=${group}`) &&
      transport.includes(`port=${media.port}`) && /^[0-9a-f]{16}$/.test(header(taken, "session")),
      `ffprobe's SETUP gets the source's multicast transport and a session (${JSON.stringify(setups.map((a) => a.status))}, ${transport})`);
const play = answers.find((a) => a.method === "PLAY");
check(!!play && play.status.startsWith("RTSP/1.0 200") && taken && header(play, "session") === header(taken, "session"),
      `ffprobe's PLAY is answered 200 in that session (${play ? play.status : "no PLAY sent"})`);

// 6. Its SAP announcement, decoded by tshark.
check(await waitFor(() => sap.lines.some((p) => p.type === "announcement" && p.origin === addr && p.name === sourceName),
                    40000), `tshark decodes a SAP announcement from ${addr} of "${sourceName}"`);
sap.tshark.kill();

// 7. The session on DNS-SD.
let browsed = null;
for (const end = Date.now() + 30000; !browsed && Date.now() < end; await sleep(300)) {
    const out = await output([run, "exec", "avahi-browse", "-rpt", "_ravenna_session._sub._rtsp._tcp"]);
    browsed = out.split("\n").filter((l) => l.startsWith("=")).map((l) => l.split(";"))
        .find((f) => f[3] === sourceName && f[7] === addr && Number(f[8]) === port);
}
check(!!browsed, "avahi-browse lists the session at the daemon's address and port");

// 8. A sink on the source's URL: the driver gets a receiving stream to the source's group.
const map = Array.from({length: channels}, (_, k) => k);
check((await settings({path: "$.sessions.sinks[?(@.id==0)][0]",
                       value: {name: sinkName, io, source: web(`/by-id/${id}`), map}})).successful === true,
      "sink creation accepted");
check(await waitFor(listed("sinks", sinkName), publishedMs),
      `the new sink is published (paths seen last: ${JSON.stringify(seen.slice(-6).map((d) => d.path))})`);
const receiving = async () => {
    const a = await driver({cmd: "streams"});
    return ((a && a.streams) || []).find((s) => !s.is_source && s.dest_ip === ipv4Number(group));
};
let stream = null;
for (const end = Date.now() + 20000; !stream && Date.now() < end; await sleep(200)) stream = await receiving();
check(!!stream, `the simulated driver holds a stream with is_source 0 to ${group}`);

// 9. One device model read one way, as curl and a raw Bayeux peer send it: refusals are
// named and change nothing, what CometD clients are told is what REST reads.
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "core-story-"));
// One POST: {status, body}; a body holding a NUL goes through a file.
const post = async (route, body) => {
    const file = path.join(tmp, "body");
    fs.writeFileSync(file, body);
    const out = await output(["curl", "-s", "--max-time", "10", "-w", "\n%{http_code}", "-H",
                              "Content-Type: application/json", "--data-binary", "@" + file, web(route)]);
    const cut = out.lastIndexOf("\n");
    return {status: Number(out.slice(cut + 1)), body: out.slice(0, cut)};
};
const configure = (text) => post("/API/configure_device", text);
const restState = async () => {
    try {
        return JSON.parse(await output(["curl", "-s", "--max-time", "10", web("/commands/get_device_status")])).value;
    } catch (e) {
        return {};
    }
};
const sessionsOf = (st) => ["sources", "sinks"].map((kind) => ((st.sessions || {})[kind] || [])
    .map((x) => `${x.id}:${x.name}`).sort().join(",")).join(" | ");
const sourcePath = `$.sessions.sources[?(@.id==${id})][0]`;
const before = sessionsOf(await restState());
const seenBefore = seen.length;
const refusals = [
    // A member named twice: a browser's JSON.parse keeps the last, the device would take one.
    [`{"path":"${sourcePath}","value":{"name":"dupA","name":"dupB"}}`, 400, "$.value.name is named twice"],
    [`{"path":"$.identity.name","path":"${sourcePath}","value":"dupC"}`, 400, "$.path is named twice"],
    // Bytes after the message: a NUL ends no document.
    [`{"path":"${sourcePath}","value":{"name":"nul-tail"}}\0{{{`, 400, "more than one JSON value"],
    // Names the device cannot announce or show.
    [`{"path":"${sourcePath}","value":{"name":""}}`, 400, "a source name must not be empty"],
    [`{"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"","io":"${io}"}}`, 400, "a sink name must not be empty"],
    [`{"path":"$.ios[0].ins[0]","value":{"name":""}}`, 400, "an io name must not be empty"],
    [`{"path":"$.ios[0].outs[0].name","value":""}`, 400, "an io name must not be empty"],
    // A member a source's stream does not have, a channel its io does not have, a name of
    // spaces only: refused naming the mistake, not answered "Success" with nothing changed.
    [`{"path":"${sourcePath}","value":{"streams":[{"port":6000}]}}`, 400, "a source's stream has no member port"],
    [`{"path":"$.sessions.sources[?(@.id==0)][0]","value":{"name":"e2e-refused","io":"${io}","streams":[{"bogus":1}]}}`,
     400, "a source's stream has no member bogus"],
    [`{"path":"${sourcePath}","value":{"streams":[{"map":[0,100000]}]}}`, 400, "map entry 100000 names no channel"],
    [`{"path":"${sourcePath}","value":{"name":"   "}}`, 400, "a source name must not be only spaces"],
    // An id that names nothing is 404, for a rename as for a delete.
    ['{"path":"$.sessions.sinks[?(@.id==99999)][0]","value":{"name":"x"}}', 404, "Sink not found"],
    ['{"path":"$.sessions.sources[?(@.id==99999)][0]","value":null}', 404, "Source not found"],
    // null is no rate: a value of the wrong type.
    ['{"path":"$.ios[0].configuration","value":{"sampleRate":null}}', 400, "sampleRate must be an unsigned integer, not null"],
    // A sink refused after its id was chosen: the next one still gets that id.
    [`{"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"e2e-refused","io":"${io}","delay":-1}}`, 400, "delay"],
];
for (const [text, status, error] of refusals) {
    const a = await configure(text);
    check(a.status === status && a.body.includes(error),
          `REST ${text.replace("\0", "\\0").slice(0, 90)}: ${status} naming "${error}" (${a.status} ${a.body.slice(0, 160)})`);
}
// The same mistake over the WebSocket client; a megabyte of unknown query is answered with a
// short prefix of it.
const wsRefused = await settings({path: sourcePath, value: {streams: [{mapp: [0, 1]}]}});
check(wsRefused.successful === false && wsRefused.error === "a source's stream has no member mapp",
      `WebSocket: a misspelt stream member is refused (${wsRefused.error})`);
{
    const file = path.join(tmp, "query");
    fs.writeFileSync(file, JSON.stringify({query: "q".repeat(1024 * 1024)}));
    const out = await output(["curl", "-s", "--max-time", "10", "-X", "GET", "-w", "\n%{http_code}", "-H",
                              "Content-Type: application/json", "--data-binary", "@" + file, web("/API/send_query")]);
    const cut = out.lastIndexOf("\n");
    const [status, answer] = [Number(out.slice(cut + 1)), out.slice(0, cut)];
    check(status === 400 && answer.length < 1024 && answer.includes(`Unknown query: ${"q".repeat(256)}\u2026 (known: `),
          `a megabyte of unknown query is answered ${status} in ${answer.length} bytes (${answer.slice(0, 80)}...)`);
}
// A raw Bayeux peer over long-polling: the message naming a member twice is refused naming
// it; one with bytes after the request is no request at all.
const rawHandshake = await post("/cometd", '[{"channel":"/meta/handshake","version":"1.0","supportedConnectionTypes":["long-polling"]}]');
const peerId = ((/"clientId":"([^"]+)"/.exec(rawHandshake.body)) || [])[1];
check(!!peerId, `a raw Bayeux handshake (${rawHandshake.body.slice(0, 160)})`);
const bayeux = (data) => `[{"channel":"/service/ravenna/settings","clientId":"${peerId}","id":"9","data":${data}}]`;
const twice = await post("/cometd", bayeux(`{"path":"${sourcePath}","value":{"name":"dupA","name":"dupB"}}`));
check(twice.status === 200 && twice.body.includes('"successful":false') &&
      twice.body.includes('"error":"400::$.data.value.name is named twice"'), `CometD: a member named twice (${twice.body})`);
const tail = await post("/cometd", bayeux(`{"path":"${sourcePath}","value":{"name":"nul-tail"}}`) + "\0{{{");
check(tail.status === 400, `CometD: bytes after the request (${tail.status})`);

// Nothing changed, and no client was told of a change.
check(sessionsOf(await restState()) === before, `REST's sessions unchanged (${before})`);
await sleep(1000);
const told = JSON.stringify(seen.slice(seenBefore));
check(!/dup[ABC]|nul-tail|e2e-refused/.test(told), `no publication of a refused value (${told.slice(0, 300)})`);
const probeSink = await configure(`{"path":"$.sessions.sinks[?(@.id==0)][0]","value":{"name":"e2e-probe","io":"${io}"}}`);
check(probeSink.status === 200, `a sink after the refusals (${probeSink.body})`);
check(await waitFor(listed("sinks", "e2e-probe"), publishedMs), "the probe sink is published");
const probeId = (listed("sinks", "e2e-probe")() || {}).id;
const sinkId = (listed("sinks", sinkName)() || {}).id;
check(probeId === sinkId + 1, `the refused sink used up no id (${sinkId}, then ${probeId})`);
check((await configure(`{"path":"$.sessions.sinks[?(@.id==${probeId})][0]","value":null}`)).status === 200,
      "the probe sink deleted");

// A source at 44.1 kHz: its ptime is the exact duration of its packets.
const rate = (r) => configure(`{"path":"$.ios[0].configuration","value":{"sampleRate":${r}}}`);
const rated = await rate(44100);
check(rated.status === 200, `44100 Hz (${rated.body})`);
let ptimeLine = "", framecount = 0;
for (const end = Date.now() + 20000; Date.now() < end; await sleep(300)) {
    const text = await output(["curl", "-s", "--max-time", "10", web(`/by-id/${id}`)]);
    ptimeLine = (/a=ptime:(\S+)/.exec(text) || [])[1] || "";
    framecount = Number((/a=framecount:(\d+)\r?$/m.exec(text) || [])[1] || 0);
    if (text.includes("/44100/") && ptimeLine) break;
}
const exact = framecount ? String(Number((framecount * 1000 / 44100).toPrecision(9))) : "?";
check(ptimeLine === exact, `a=ptime:${ptimeLine} for ${framecount} samples at 44100 Hz (exactly ${exact})`);
check((await rate(48000)).status === 200, "back at 48000 Hz");

// Sources past the automatic groups: refused with why, unless given an address.
const made = [];
let refused = null;
for (let n = 0; n < 130 && !refused; ++n) {
    const a = await configure(`{"path":"$.sessions.sources[?(@.id==0)][0]","value":{"name":"e2e-many-${n}","io":"${io}"}}`);
    if (a.status === 200) made.push(`e2e-many-${n}`);
    else refused = a;
}
check(made.length === 126 && refused && refused.status === 400 &&
      refused.body.includes("no automatic multicast group is free") && refused.body.includes("address"),
      `the 128th source that needs an automatic group is refused (${made.length} made; ${refused && refused.body})`);
const given = await configure(`{"path":"$.sessions.sources[?(@.id==0)][0]","value":{"name":"e2e-given","io":"${io}","address":"239.200.1.1"}}`);
check(given.status === 200, `one given an address is taken (${given.body})`);
const all = await restState();
check(((all.sessions || {}).sources || []).length === 128, `128 sources (${((all.sessions || {}).sources || []).length})`);
for (const x of (all.sessions || {}).sources || [])
    if (x.name.startsWith("e2e-many-") || x.name === "e2e-given")
        await configure(`{"path":"$.sessions.sources[?(@.id==${x.id})][0]","value":null}`);

// CometD's whole state and REST's agree.
seen.length = 0;
await new Promise((r) => client.publish("/service/ravenna/commands", {command: "update"}, r));
check(await waitFor(whole, 15000), "a second \"update\"");
const cometdView = sessionsOf((whole() || {}).value || {}), restView = sessionsOf(await restState());
check(cometdView === restView && restView === before, `CometD's sessions are REST's (${cometdView} / ${restView})`);
fs.rmSync(tmp, {recursive: true, force: true});

await new Promise((r) => client.disconnect(r));
finish();
