// A small CometD watcher on the official client (the npm packages pinned in
// package-lock.json, `npm ci`): asks the device for its whole state once, then prints every
// publication on "/ravenna/settings" and "/ravenna/status" until Ctrl-C. Given a
// configuration message instead, it publishes that on "/service/ravenna/settings", prints
// the device's answer and ends (status 1 when the device refused it).
//   node scripts/cometd_watch.mjs http://<address>:<port>/cometd ['{"path":…,"value":…}']
import {adapt} from "cometd-nodejs-client";
import {CometD} from "cometd";

adapt();
const url = process.argv[2];
const usage = "usage: node scripts/cometd_watch.mjs http://<address>:<port>/cometd ['{\"path\":...,\"value\":...}']";
if (!url) {
    console.error(usage);
    process.exit(2);
}
let message = null;
if (process.argv[3] !== undefined) {
    try {
        message = JSON.parse(process.argv[3]);
    } catch (e) {
        console.error(`not JSON: ${e.message}\n${usage}`);
        process.exit(2);
    }
}
const cometd = new CometD();
cometd.configure({url, logLevel: "warn"});
cometd.handshake((reply) => {
    if (!reply.successful) {
        console.error(`handshake with ${url} failed: ${JSON.stringify(reply)}`);
        process.exit(1);
    }
    if (message) {
        cometd.publish("/service/ravenna/settings", message, (answer) => {
            console.log(answer.successful ? "successful" : `refused: ${answer.error}`);
            cometd.disconnect(() => process.exit(answer.successful ? 0 : 1));
        });
        return;
    }
    for (const channel of ["/ravenna/settings", "/ravenna/status"])
        cometd.subscribe(channel, (m) => console.log(channel, JSON.stringify(m.data)));
    cometd.publish("/service/ravenna/commands", {command: "update"});
});
process.on("SIGINT", () => cometd.disconnect(() => process.exit(0)));
