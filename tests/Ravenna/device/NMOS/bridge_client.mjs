// The NMOS node inside the device, driven by the official CometD client: switched on by a
// settings message (its API port then answers), its part of "update" ("NMOS" with "api",
// "state" and "configuration" in that order), its registry state on "/ravenna/status",
// sessions made and deleted over CometD coming and going as its items, and the saved
// configuration file: "NMOS" keeps "api" and "configuration" only, and a device started
// from that file has the node on again.
//   node bridge_client.mjs <bridge_cometd_server> <configuration file>

import fs from "node:fs";
import http from "node:http";
import {checker, newClient, sleep, startServer, waitFor} from "../../../common/cometd_official.mjs";

const [serverPath, configPath] = process.argv.slice(2);
const {check, failures} = checker("nmos bridge");
for (const p of [configPath, configPath + ".bak"]) fs.rmSync(p, {force: true});

// Status code of a GET to the node's API port; 0 when nothing answers.
const status = (port) => new Promise((resolve) => {
    const req = http.get({host: "127.0.0.1", port, path: "/x-nmos/", agent: false}, (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
    });
    req.on("error", () => resolve(0));
    req.setTimeout(5000, () => req.destroy());
});
// The status once the node answers (anything but 503), 0 when it does not within ms.
const answers = async (port, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
        const s = await status(port);
        if (s !== 0 && s !== 503) return s;
        await sleep(100);
    }
    return 0;
};

// One run of the server program: its output, lines to it, and a connected client.
async function run() {
    const {server, port} = await startServer(serverPath, [configPath]);
    let output = "";
    server.stdout.on("data", (d) => output += d);
    // Sends a line and resolves with the answer line starting with prefix.
    const ask = async (line, prefix) => {
        output = "";
        server.stdin.write(line + "\n");
        // Not anchored: a log record written by another thread may precede it on its line.
        const re = new RegExp(`${prefix} ([^\n]*)\n`);
        check(await waitFor(() => re.test(output), 10000), `server answered "${line}"`);
        const m = re.exec(output);
        return m ? m[1] : "";
    };
    const client = newClient(port, "websocket");
    const seen = {settings: [], status: []};
    const hs = await new Promise((r) => client.handshake(r));
    check(hs.successful === true, "handshake");
    for (const [channel, key] of [["/ravenna/settings", "settings"], ["/ravenna/status", "status"]]) {
        const sub = await new Promise((r) => client.subscribe(channel, (m) => seen[key].push(m.data), r));
        check(sub.successful === true, `subscribed to ${channel}`);
    }
    const publish = (channel, data) => new Promise((r) => client.publish(channel, data, r));
    const stop = async () => {
        await new Promise((r) => client.disconnect(r));
        server.stdin.end();
        await waitFor(() => server.exitCode !== null, 20000);
        check(server.exitCode === 0, `the server ended cleanly (${server.exitCode})`);
        if (server.exitCode === null) server.kill();
    };
    // The whole state from "update".
    const update = async () => {
        seen.settings.length = 0;
        check((await publish("/service/ravenna/commands", {command: "update"})).successful === true, "update accepted");
        check(await waitFor(() => seen.settings.some((d) => d.path === "$"), 10000), "update answered");
        return (seen.settings.find((d) => d.path === "$") || {value: {}}).value;
    };
    // The node's items: {sources, flows, senders, receivers}, each a list of ids.
    const items = async () => {
        const [sources, flows, senders, receivers] = (await ask("items", "ITEMS")).split(" ")
            .map((t) => t === "-" ? [] : t.split(","));
        return {sources, flows, senders, receivers};
    };
    const itemsBecome = async (predicate) => {
        const end = Date.now() + 10000;
        let last;
        while (Date.now() < end) {
            last = await items();
            if (predicate(last)) return [true, last];
            await sleep(100);
        }
        return [false, last];
    };
    return {seen, publish, ask, stop, update, itemsBecome};
}

// First run: no configuration file; the node starts off.
{
    const r = await run();
    const nmosPort = Number(await r.ask("port", "NMOS_PORT"));
    check(nmosPort > 0, `a port for the node: ${nmosPort}`);
    const settings = (data) => r.publish("/service/ravenna/settings", data);
    await settings({path: "$.NMOS.api.port", value: nmosPort});
    await sleep(300);
    check(await status(nmosPort) === 0, "switched off, the node's port is closed");
    let state = await r.update();
    check(state.NMOS && state.NMOS.api.enable === false && state.NMOS.api.port === nmosPort,
          `the port is set and the node is off: ${JSON.stringify(state.NMOS)}`);

    // Switched on: the registration restart asks for the whole state, which starts the node.
    r.seen.status.length = 0;
    await settings({path: "$.NMOS.api.enable", value: true});
    const code = await answers(nmosPort, 20000);
    check(code !== 0, `switched on, the node's port answers (${code})`);
    check(await waitFor(() => r.seen.status.some((d) => d.path === "$.NMOS"), 10000),
          "the registry state comes on /ravenna/status");
    const notice = r.seen.status.find((d) => d.path === "$.NMOS");
    check(notice && notice.value && notice.value.state && notice.value.state.registrationServer &&
          Object.keys(notice.value.state.registrationServer).join() === "name,address,host,port,available,registered",
          `its value: ${JSON.stringify(notice)}`);
    state = await r.update();
    check(state.NMOS && Object.keys(state.NMOS).join() === "api,state,configuration",
          `"update" has NMOS with api, state, configuration: ${JSON.stringify(state.NMOS)}`);
    check(state.NMOS && state.NMOS.api.enable === true && state.NMOS.api.port === nmosPort, "and the node is on");

    // Sessions made over CometD become items; deleted, they go.
    // The id of the session named name, from the device's publication of its list or of it.
    const madeId = async (table, name) => {
        const prefix = `$.sessions.${table}`;
        const find = () => {
            for (const d of r.seen.settings) {
                if (d.path === prefix && Array.isArray(d.value)) {
                    const s = d.value.find((e) => e && e.name === name);
                    if (s) return s.id;
                } else if (typeof d.path === "string" && d.path.startsWith(prefix + "[") && d.value &&
                           d.value.name === name) {
                    return d.value.id;
                }
            }
            return undefined;
        };
        check(await waitFor(() => find() !== undefined, 10000), `the ${table} "${name}" is published`);
        const id = find();
        return id === undefined ? -1 : id;
    };
    r.seen.settings.length = 0;
    check((await settings({path: "$.sessions.sinks[?(@.id==0)][0]", value: {name: "In"}})).successful === true,
          "sink made");
    const sinkId = String(await madeId("sinks", "In"));
    let [ok, got] = await r.itemsBecome((i) => i.receivers.includes(sinkId));
    check(ok, `sink ${sinkId} is a receiver: ${JSON.stringify(got)}`);
    r.seen.settings.length = 0;
    check((await settings({path: "$.sessions.sources[?(@.id==0)][0]", value: {name: "Out"}})).successful === true,
          "source made");
    const sourceId = String(await madeId("sources", "Out"));
    [ok, got] = await r.itemsBecome((i) => ["sources", "flows", "senders"].every((k) => i[k].includes(sourceId)));
    check(ok, `source ${sourceId} is a source, a flow and a sender: ${JSON.stringify(got)}`);

    await settings({path: `$.sessions.sinks[?(@.id==${sinkId})][0]`, value: null});
    [ok, got] = await r.itemsBecome((i) => !i.receivers.includes(sinkId));
    check(ok, `deleted, sink ${sinkId} is no receiver any more: ${JSON.stringify(got)}`);
    await settings({path: `$.sessions.sources[?(@.id==${sourceId})][0]`, value: null});
    [ok, got] = await r.itemsBecome((i) => ["sources", "flows", "senders"].every((k) => !i[k].includes(sourceId)));
    check(ok, `deleted, source ${sourceId} leaves sources, flows and senders: ${JSON.stringify(got)}`);

    // Saved through the device's own persistence.
    check((await r.publish("/service/ravenna/commands", {command: "save"})).successful === true, "save accepted");
    let saved = {};
    try {
        saved = JSON.parse(fs.readFileSync(configPath, "utf8"));
    } catch (e) {
        check(false, `the saved file reads as JSON: ${e.message}`);
    }
    check(saved.NMOS && Object.keys(saved.NMOS).join() === "api,configuration",
          `the saved file keeps NMOS api and configuration only: ${JSON.stringify(saved.NMOS)}`);
    check(saved.NMOS && saved.NMOS.api.enable === true && saved.NMOS.api.port === nmosPort,
          "with the node on, at its port");
    await r.stop();
    check(await status(nmosPort) === 0, "the device gone, the node's port is closed");

    // Second run from that file: the node is on again, at the same port.
    const again = await run();
    const back = await answers(nmosPort, 20000);
    check(back !== 0, `started from the saved file, the node's port answers (${back})`);
    state = await again.update();
    check(state.NMOS && state.NMOS.api.enable === true && state.NMOS.api.port === nmosPort,
          `and "update" shows it on: ${JSON.stringify(state.NMOS && state.NMOS.api)}`);
    await again.stop();
}

for (const p of [configPath, configPath + ".bak"]) fs.rmSync(p, {force: true});
console.log(failures() === 0 ? "PASS" : `${failures()} failure(s)`);
process.exit(failures() === 0 ? 0 : 1);
