// Cross-check of the SDP we write against an independent parser (npm sdp-transform):
// the values it reads from our text must be the values our own model holds.
// Usage: node sdp_transform_crosscheck.js <crosscheck_dump executable>
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const sdpTransform = require('sdp-transform');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sdp-crosscheck-'));
const file = path.join(dir, 'dump.json');
let fixtures;
try {
  execFileSync(process.argv[2], [file], { stdio: ['ignore', 'ignore', 'inherit'] });
  fixtures = JSON.parse(fs.readFileSync(file, 'utf8'));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}

let failures = 0;
let checks = 0;
function check(fixture, what, theirs, ours) {
  checks++;
  const a = JSON.stringify(theirs);
  const b = JSON.stringify(ours);
  if (a !== b) {
    failures++;
    console.error(`${fixture}: ${what}: sdp-transform read ${a}, our model holds ${b}`);
  }
}

const str = (v) => (v === undefined || v === null ? null : String(v));

function connection(c) {
  return c ? { addr_type: 'IP' + c.version, address: c.ip } : null;
}

// "ptp=traceable" or "ptp=<standard>:<gmid>:<domain>", as sdp-transform splits it.
function refclocks(list) {
  return (list || []).map((r) => {
    if (r.clksrc !== 'ptp') return { clksrc: r.clksrc };
    if (r.clksrcExt === 'traceable') return { traceable: true, gmid: [0, 0, 0, 0, 0, 0, 0, 0], domain: 0 };
    const [, gmid, domain] = String(r.clksrcExt).split(':');
    return { traceable: false, gmid: gmid.split('-').map((h) => parseInt(h, 16)), domain: Number(domain) };
  });
}

function attributes(name, where, theirs, ours) {
  check(name, `${where} rtpmap`, (theirs.rtp || []).map((r) => ({
    payload: r.payload, encoding: r.codec, rate: str(r.rate),
    channels: r.encoding === undefined ? null : Number(r.encoding),
  })), ours.rtpmap);
  check(name, `${where} ptime`, theirs.ptime === undefined ? null : theirs.ptime, ours.ptime);
  check(name, `${where} ts-refclk`, refclocks(theirs.tsRefClocks), ours.ts_refclk);
  const clk = theirs.mediaClk;
  check(name, `${where} mediaclk`, clk ? (clk.mediaClockName === 'direct' ? str(clk.mediaClockValue) : clk) : null,
    ours.mediaclk);
  const sf = theirs.sourceFilter;
  check(name, `${where} source-filter`, sf ? {
    mode: sf.filterMode, net_type: sf.netType, addr_type: sf.addressTypes, dest: sf.destAddress, src: sf.srcList,
  } : null, ours.source_filter);
}

for (const f of fixtures) {
  const s = sdpTransform.parse(f.text);
  const o = s.origin;
  check(f.name, 'origin', o ? {
    username: o.username, session_id: str(o.sessionId), session_version: str(o.sessionVersion),
    net_type: o.netType, addr_type: 'IP' + o.ipVer, address: o.address,
  } : null, f.origin);
  check(f.name, 'name', s.name || '', f.session_name);
  check(f.name, 'information', s.description || '', f.information);
  check(f.name, 'connection', connection(s.connection), f.connection);
  attributes(f.name, 'session', s, f);
  const dup = (s.groups || []).find((g) => g.type === 'DUP');
  if (dup) {
    const [first, second] = dup.mids.split(' ');
    check(f.name, 'group', { first, second }, f.group);
  } else {
    check(f.name, 'group', null, f.group);
  }
  check(f.name, 'media count', s.media.length, f.media.length);
  s.media.forEach((m, i) => {
    const ours = f.media[i] || {};
    const where = `media ${i}`;
    check(f.name, `${where} m= line`, {
      type: m.type, port: String(m.port) + (m.numPorts ? '/' + m.numPorts : ''), protocol: m.protocol,
      format: String(m.payloads),
    }, { type: ours.type, port: ours.port, protocol: ours.protocol, format: ours.format });
    check(f.name, `${where} information`, m.description || '', ours.information);
    check(f.name, `${where} connection`, connection(m.connection), ours.connection);
    attributes(f.name, where, m, ours);
  });
}

if (fixtures.length === 0) {
  console.error('no fixtures to cross-check');
  process.exit(1);
}
console.log(`${fixtures.length} texts, ${checks} values compared, ${failures} mismatches`);
process.exit(failures ? 1 : 0);
