// Two official CometD clients on the test device behind our Bayeux server: a configuration
// echo reaches the other client and not its sender; a session's creation and deletion
// reach both; a refused message's error reaches its sender.
//   node two_clients.mjs <cometd_device_server>

import {checker, newClient, sleep, startServer, waitFor} from "../common/cometd_official.mjs";

const [serverPath] = process.argv.slice(2);
const {check, failures} = checker("device");
const {server, port} = await startServer(serverPath);

// One client on each server-push transport.
const a = newClient(port, "websocket");
const b = newClient(port, "long-polling");
const seen = {a: [], b: []};
for (const [name, c] of [["a", a], ["b", b]]) {
    const hs = await new Promise((r) => c.handshake(r));
    check(hs.successful === true, `${name} handshake`);
    const sub = await new Promise((r) => c.subscribe("/ravenna/settings", (m) => seen[name].push(m.data), r));
    check(sub.successful === true, `${name} subscribes to /ravenna/settings`);
}
const settings = (c, data) => new Promise((r) => c.publish("/service/ravenna/settings", data, r));
const has = (list, pred) => list.some(pred);

// An applied option is echoed to every client but its sender.
const delay = {path: "$.sessions.sinks_safety_playout_delay_at_1FS", value: 48};
check((await settings(a, delay)).successful === true, "option message accepted");
check(await waitFor(() => has(seen.b, (d) => d.path === delay.path && d.value === 48), 15000),
      "the other client receives the echo");
await sleep(1000);
check(!has(seen.a, (d) => d.path === delay.path), "the sender does not");

// Creation: both learn the new sink and its id.
const created = (d) => d.path === "$.sessions.sinks" && Array.isArray(d.value) && d.value[0] && d.value[0].name === "In";
check((await settings(a, {path: "$.sessions.sinks[?(@.id==0)][0]", value: {name: "In"}})).successful === true,
      "creation accepted");
check(await waitFor(() => has(seen.a, created) && has(seen.b, created), 15000), "creation reaches both clients");
const id = (seen.a.find(created) || {value: [{}]}).value[0].id;
check(Number.isInteger(id) && id > 0, `new sink id ${id}`);

// Deletion by the other client: both see the null value.
const path = `$.sessions.sinks[?(@.id==${id})][0]`;
check((await settings(b, {path, value: null})).successful === true, "deletion accepted");
const deleted = (d) => d.path === path && d.value === null;
check(await waitFor(() => has(seen.a, deleted) && has(seen.b, deleted), 15000), "deletion reaches both clients");

// A refused message: the error is the reply to its sender; nothing is published.
const before = seen.b.length;
const refused = await settings(a, {path: "$.identity.name", value: "x\r\ns=y"});
check(refused.successful === false && /control characters/.test(refused.error || ""),
      `refused name answered with its error (${refused.error})`);
await sleep(500);
check(seen.b.length === before, "nothing published for it");

for (const c of [a, b]) await new Promise((r) => c.disconnect(r));
server.stdin.end();
server.kill();
console.log(failures() === 0 ? "PASS" : `${failures()} failure(s)`);
process.exit(failures() === 0 ? 0 : 1);
