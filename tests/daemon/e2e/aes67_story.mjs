// The device as scripts/run starts it is an AES67 device, seen from the far end of its link:
//   node aes67_story.mjs     (at the far end: scripts/run peer node aes67_story.mjs)
//     a multicast source made over REST; sdpoker fetches its SDP over HTTP and finds nothing
//     with its strict checks (audio only, CR LF endings, white space, the "should" clauses,
//     IPv4, multicast); a sink on a manual SDP of a 48 kHz AES67 stream (L24, 1 ms packets)
//     is accepted and makes the simulated driver hold a receiving stream to its group.
//     Both sessions are deleted again.
// Environment: what run_e2e.sh exports (TOVREN_RUN_*).

import http from "node:http";
import {createRequire} from "node:module";
import {checker, sleep} from "../../common/cometd_official.mjs";
import {driverAt} from "./story_support.mjs";

const {getSDP, checkRFC4566, checkST2110} = createRequire(import.meta.url)("sdpoker");

const env = process.env;
const {check, failures} = checker("aes67");
const addr = env.TOVREN_RUN_DAEMON_ADDR, port = Number(env.TOVREN_RUN_PORT || 9090);
const control = env.TOVREN_RUN_DRIVER_CONTROL;
if (!addr || !control) {
    console.log("needs the environment of run_e2e.sh");
    process.exit(1);
}
const sourceName = "e2e-aes67-source", sinkName = "e2e-aes67-sink";
const group = "239.69.48.1";

// One REST request; "/API/get_device_status" and "send_query" take their JSON body on a GET.
const api = (method, route, body) => new Promise((resolve) => {
    const data = Buffer.from(JSON.stringify(body));
    const req = http.request({host: addr, port, path: route, method, timeout: 10000,
                              headers: {"Content-Type": "application/json", "Content-Length": data.length}}, (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => text += d);
        res.on("end", () => {
            try {
                resolve(JSON.parse(text));
            } catch (e) {
                resolve({code: res.statusCode, error: text});
            }
        });
    });
    req.on("timeout", () => req.destroy(new Error("timed out")));
    req.on("error", (e) => resolve({code: 0, error: e.message}));
    req.end(data);
});
const configure = (path, value) => api("POST", "/API/configure_device", {path, value});
const sessions = async (kind) => {
    const a = await api("GET", "/API/get_device_status", {path: `$.sessions.${kind}`});
    return a.data && Array.isArray(a.data.value) ? a.data.value : [];
};
const named = async (kind, name) => (await sessions(kind)).find((s) => s.name === name);
const until = async (predicate, ms) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(200)) {
        const v = await predicate();
        if (v) return v;
    }
    return null;
};

// One command on the simulated driver's control socket.
const driver = driverAt(control);

const status = await api("GET", "/API/get_device_status", {path: "$.ios"});
const ios = (status.data && status.data.value) || [];
const io = (ios[0] || {}).id;
check(!!io, `get_device_status names an io (${JSON.stringify(status).slice(0, 200)})`);

// 1. A multicast source, its SDP checked by sdpoker as a strict AES67 receiver would.
let answer = await configure("$.sessions.sources[?(@.id==0)][0]", {name: sourceName, io});
check(answer.code === 200, `source creation (${JSON.stringify(answer)})`);
const source = await until(() => named("sources", sourceName), 15000);
check(!!source, "the source is listed");
const url = `http://${addr}:${port}/by-id/${source && source.id}`;
let text = "";
try {
    text = await getSDP(url, false);
} catch (e) {
    check(false, `sdpoker fetches ${url} (${e.message})`);
}
const strict = {audioOnly: true, checkEndings: true, whitespace: true, should: true, useIP4: true, multicast: true};
const errors = text ? checkRFC4566(text, strict).concat(checkST2110(text, strict)).map((e) => e.message) : [];
check(!!text && errors.length === 0,
      `sdpoker --audioOnly --checkEndings --whitespace --should --useIP4 --multicast ${url}: ` +
      `${errors.length} error(s)${errors.length ? ":\n  " + errors.join("\n  ") + "\n" + text : ""}`);
check(/^a=rtpmap:\d+ L24\/48000\/\d+\r$/m.test(text) && /^a=ptime:1\r$/m.test(text),
      `the source sends L24 at 48 kHz in 1 ms packets (${text.split("\r\n").filter((l) => /rtpmap|ptime/.test(l))})`);

// 2. A 48 kHz AES67 stream offered to a sink is taken.
const offer = ["v=0", "o=- 4848 0 IN IP4 198.51.100.7", "s=aes67-48k", "c=IN IP4 " + group + "/32", "t=0 0",
               "m=audio 5004 RTP/AVP 97", "a=rtpmap:97 L24/48000/2", "a=ptime:1", "a=recvonly",
               "a=ts-refclk:ptp=traceable", "a=mediaclk:direct=0", ""].join("\r\n");
answer = await configure("$.sessions.sinks[?(@.id==0)][0]",
                         {name: sinkName, io, source: "manual://", manual_SDP: offer, map: [0, 1]});
check(answer.code === 200, `sink creation (${JSON.stringify(answer)})`);
const started = await until(async () => {
    const s = await named("sinks", sinkName);
    return s && s.state && s.state.code >= 2 ? s : null;
}, 15000);
const sink = await named("sinks", sinkName);
check(!!started, `the sink takes the 48 kHz stream (its state: ${JSON.stringify(sink && sink.state)})`);
const dest = group.split(".").reduce((n, x) => n * 256 + Number(x), 0);
const held = await until(async () => {
    const a = await driver({cmd: "streams"});
    return ((a && a.streams) || []).find((s) => !s.is_source && s.dest_ip === dest);
}, 15000);
check(!!held, `the simulated driver holds a receiving stream to ${group}`);

// 3. Nothing of this story stays for the next one.
if (sink) await configure(`$.sessions.sinks[?(@.id==${sink.id})][0]`, null);
if (source) await configure(`$.sessions.sources[?(@.id==${source.id})][0]`, null);
check(await until(async () => !(await named("sinks", sinkName)) && !(await named("sources", sourceName)), 10000),
      "both sessions are deleted");
process.exit(failures() ? 1 : 0);
