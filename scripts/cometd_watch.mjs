// A small CometD watcher on the official client (the npm packages pinned in
// package-lock.json): asks the device for its whole state once, then prints every
// publication on "/ravenna/settings" and "/ravenna/status" until Ctrl-C.
//   node scripts/cometd_watch.mjs http://<address>:<port>/cometd
import {adapt} from "cometd-nodejs-client";
import {CometD} from "cometd";

adapt();
const url = process.argv[2];
if (!url) {
    console.error("usage: node scripts/cometd_watch.mjs http://<address>:<port>/cometd");
    process.exit(2);
}
const cometd = new CometD();
cometd.configure({url, logLevel: "warn"});
cometd.handshake((reply) => {
    if (!reply.successful) {
        console.error(`handshake with ${url} failed: ${JSON.stringify(reply)}`);
        process.exit(1);
    }
    for (const channel of ["/ravenna/settings", "/ravenna/status"])
        cometd.subscribe(channel, (m) => console.log(channel, JSON.stringify(m.data)));
    cometd.publish("/service/ravenna/commands", {command: "update"});
});
process.on("SIGINT", () => cometd.disconnect(() => process.exit(0)));
