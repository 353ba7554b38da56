// The SDP our sources write, read by independent peers: npm sdpoker checks it against the
// RFC 4566 and SMPTE ST 2110 rules that apply to an audio-only sender, and npm sdp-transform
// must read back the values the source was made from.
// Usage: node source_sdp_peers.js <source_sdp_dump executable>
//
// sdpoker is run with audioOnly, so the ST 2110-20 (video) and ST 2110-21 (traffic shaping
// of video) sections do not apply; with duplicate for the two-port source (ST 2022-7); with
// checkEndings (CR LF only); and with should, so the recommendations are checked as well.
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { checkRFC4566, checkST2110 } = require('sdpoker');
const sdpTransform = require('sdp-transform');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'source-sdp-'));
const file = path.join(dir, 'dump.json');
let cases;
try {
  execFileSync(process.argv[2], [file], { stdio: ['ignore', 'ignore', 'inherit'] });
  cases = JSON.parse(fs.readFileSync(file, 'utf8'));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}

let failures = 0;
let checks = 0;
function check(c, what, ok, detail) {
  checks++;
  if (!ok) {
    failures++;
    console.error(`${c.name}: ${what}: ${detail}`);
  }
}
function same(c, what, theirs, ours) {
  check(c, what, JSON.stringify(theirs) === JSON.stringify(ours),
    `sdp-transform read ${JSON.stringify(theirs)}, the source holds ${JSON.stringify(ours)}`);
}

const gmidText = '00-00-5E-FF-FE-00-53-01';

// sdpoker findings that follow from what the source is asked to write, by case name, each
// with the reason. Everything else sdpoker reports fails the test.
const expectedFindings = {
  // A frame of 256 samples does not divide into equal packets (48 + 4 x 52): no single
  // packet time exists, so no ptime is written, and the media clock stays at session level
  // (RFC 7273 allows it there; ST 2110-10 wants it repeated per media).
  'frame 256: no ptime': [/required attribute 'ptime' is missing/, /media-level 'mediaclk' attribute/],
  // Without a grandmaster (id 0) there is no clock to name: no ts-refclk anywhere.
  'zero grandmaster id': [/media-level 'ts-refclk' attribute/],
  // The traceable form is "ptp=traceable", as every receiver of this device family reads it;
  // RFC 7273 spells it "ptp=IEEE1588-2008:traceable".
  'traceable, L24 at 96 kHz, domain 7': [/'traceable' was acceptable without preceeding it/],
};

for (const c of cases) {
  // --- sdpoker ----------------------------------------------------------------------
  const params = {
    checkEndings: true, should: true, audioOnly: true, useIP4: true, duplicate: c.media.length === 2,
  };
  const errors = checkRFC4566(c.text, params).concat(checkST2110(c.text, params)).map((e) => e.message);
  const expected = expectedFindings[c.name] || [];
  const unexpected = errors.filter((e) => !expected.some((re) => re.test(e)));
  check(c, 'sdpoker', unexpected.length === 0, unexpected.join('; '));
  for (const re of expected) check(c, `sdpoker finds ${re}`, errors.some((e) => re.test(e)), errors.join('; '));

  // --- sdp-transform ------------------------------------------------------------------
  const s = sdpTransform.parse(c.text);
  same(c, 'version', s.version, 0);
  same(c, 'origin', [s.origin.username, String(s.origin.sessionId), String(s.origin.sessionVersion),
    s.origin.netType, s.origin.ipVer, s.origin.address], ['-', String(c.id), '0', 'IN', 4, c.origin_address]);
  same(c, 'name', s.name, c.session_name);
  same(c, 'timing', [s.timing.start, s.timing.stop], [0, 0]);
  const refclk = c.traceable ? [{ clksrc: 'ptp', clksrcExt: 'traceable' }]
    : c.gmid ? [{ clksrc: 'ptp', clksrcExt: `IEEE1588-2008:${gmidText}:${c.domain}` }] : [];
  same(c, 'session ts-refclk', (s.tsRefClocks || []).map((r) => ({ clksrc: r.clksrc, clksrcExt: r.clksrcExt })),
    refclk);
  same(c, 'session mediaclk', s.mediaClk && [s.mediaClk.mediaClockName, String(s.mediaClk.mediaClockValue)],
    ['direct', '0']);
  const clockDomain = (s.invalid || []).map((i) => i.value).filter((v) => v.startsWith('clock-domain:'));
  same(c, 'session clock-domain', clockDomain, [`clock-domain:PTPv2 ${c.domain}`]);
  same(c, 'group', (s.groups || []).map((g) => [g.type, g.mids]),
    c.media.length === 2 ? [['DUP', `${c.media[0].mid} ${c.media[1].mid}`]] : []);
  same(c, 'media count', s.media.length, c.media.length);

  s.media.forEach((m, i) => {
    const ours = c.media[i];
    const where = `media ${i}`;
    same(c, `${where} m= line`, [m.type, m.port, m.protocol, String(m.payloads)],
      ['audio', ours.port, 'RTP/AVP', String(c.payload_type)]);
    // sdp-transform keeps "/ttl" in the address.
    same(c, `${where} connection`, [m.connection.version, m.connection.ip],
      [4, ours.multicast ? `${ours.address}/${c.ttl}` : ours.address]);
    same(c, `${where} rtpmap`, m.rtp.map((r) => [r.payload, r.codec, r.rate, Number(r.encoding)]),
      [[c.payload_type, c.codec, c.rate, c.channels]]);
    same(c, `${where} source-filter`, m.sourceFilter
      ? [m.sourceFilter.filterMode, m.sourceFilter.netType, m.sourceFilter.addressTypes,
        m.sourceFilter.destAddress, m.sourceFilter.srcList] : null,
    ours.multicast ? ['incl', 'IN', 'IP4', ours.address, ours.source] : null);
    same(c, `${where} mid`, m.mid === undefined ? null : String(m.mid), ours.mid);
    same(c, `${where} direction`, m.direction, 'recvonly');
    if (c.ptime === null) {
      same(c, `${where} ptime`, m.ptime, undefined);
      same(c, `${where} ts-refclk`, m.tsRefClocks, undefined);
      same(c, `${where} mediaclk`, m.mediaClk, undefined);
    } else {
      check(c, `${where} ptime`, Math.abs(m.ptime - c.ptime) < 1e-6, `read ${m.ptime}, expected ${c.ptime}`);
      same(c, `${where} ts-refclk`, (m.tsRefClocks || []).map((r) => ({ clksrc: r.clksrc, clksrcExt: r.clksrcExt })),
        refclk);
      same(c, `${where} mediaclk`, m.mediaClk && [m.mediaClk.mediaClockName, String(m.mediaClk.mediaClockValue)],
        ['direct', '0']);
    }
  });
}

if (cases.length === 0) {
  console.error('no SDP texts to check');
  process.exit(1);
}
console.log(`${cases.length} SDP texts, ${checks} checks, ${failures} failures`);
process.exit(failures ? 1 : 0);
