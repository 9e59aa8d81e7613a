// A scripted Cast receiver for the media connection tests, on npm castv2's
// TLS Server: it launches the default media receiver and, on LOAD, fetches
// "contentId" with ffprobe before it answers.
//   node cast_media_receiver.js <certificate.pem> <key.pem>
// Prints one JSON line per event on stdout:
//   {"event":"listening","port":N}
//   {"event":"message","src":..,"dst":..,"ns":..,"data":..}
//   {"event":"probe","url":..,"ok":true|false,"duration":..}   after each LOAD
// Reads one JSON command per line on stdin:
//   {"cmd":"send","src":..,"dst":..,"ns":..,"data":..}
//   {"cmd":"launch","mode":"status"|"error"|"silent"}
//   {"cmd":"load","mode":"playing"|"fail"|"silent","tracks":[..]}
'use strict';
const fs = require('fs');
const readline = require('readline');
const {execFile} = require('child_process');
const castv2 = require('castv2');
const proto = require('castv2/lib/proto');

const HEARTBEAT = 'urn:x-cast:com.google.cast.tp.heartbeat';
const RECEIVER = 'urn:x-cast:com.google.cast.receiver';
const MEDIA = 'urn:x-cast:com.google.cast.media';
const TRANSPORT = 'media-1';

let launchMode = 'status';
let loadMode = 'playing';
let tracks = [];
let newest = null;

function emit(o) { process.stdout.write(JSON.stringify(o) + '\n'); }

const server = new castv2.Server({
  cert: fs.readFileSync(process.argv[2]),
  key: fs.readFileSync(process.argv[3]),
});
server.server.on('secureConnection', (socket) => {
  newest = socket.remoteAddress + ':' + socket.remotePort;
  emit({event: 'connection'});
});

server.on('message', (client, src, dst, ns, data) => {
  const text = Buffer.isBuffer(data) ? data.toString('base64') : data;
  emit({event: 'message', src: src, dst: dst, ns: ns, data: text});
  let m;
  try { m = JSON.parse(text); } catch (e) { return; }
  if (ns === HEARTBEAT && m.type === 'PING') {
    server.send(client, dst, src, HEARTBEAT, JSON.stringify({type: 'PONG'}));
  } else if (ns === RECEIVER && m.type === 'LAUNCH') {
    if (launchMode === 'status') {
      server.send(client, 'receiver-0', src, RECEIVER, JSON.stringify({
        type: 'RECEIVER_STATUS', requestId: m.requestId,
        status: {applications: [{appId: m.appId, displayName: 'Default Media Receiver', transportId: TRANSPORT,
                                 sessionId: 'media-session-1'}]}}));
    } else if (launchMode === 'error') {
      server.send(client, 'receiver-0', src, RECEIVER,
                  JSON.stringify({type: 'LAUNCH_ERROR', requestId: m.requestId, reason: 'NOT_FOUND'}));
    }
  } else if (ns === MEDIA && m.type === 'LOAD') {
    const url = m.media && m.media.contentId;
    execFile('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', url],
             {timeout: 60000}, (err, stdout) => {
               const duration = parseFloat(stdout);
               emit({event: 'probe', url: url, ok: !err && duration > 0, duration: duration || 0});
               if (loadMode === 'fail') {
                 server.send(client, TRANSPORT, src, MEDIA,
                             JSON.stringify({type: 'LOAD_FAILED', requestId: m.requestId}));
               } else if (loadMode === 'playing') {
                 server.send(client, TRANSPORT, src, MEDIA, JSON.stringify({
                   type: 'MEDIA_STATUS', requestId: m.requestId,
                   status: [{mediaSessionId: 1, playerState: 'PLAYING', currentTime: m.currentTime || 0,
                             media: {contentId: url, duration: duration || 1, tracks: tracks}}]}));
               }
             });
  } else if (ns === MEDIA && m.type === 'STOP') {
    server.send(client, TRANSPORT, src, MEDIA,
                JSON.stringify({type: 'MEDIA_STATUS', requestId: m.requestId, status: []}));
  }
});

const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  let c;
  try { c = JSON.parse(line); } catch (e) { return; }
  if (c.cmd === 'send' && newest && server.clients[newest]) {
    server.send(newest, c.src, c.dst, c.ns, c.data);
  } else if (c.cmd === 'launch') {
    launchMode = c.mode || launchMode;
  } else if (c.cmd === 'load') {
    loadMode = c.mode || loadMode;
    tracks = c.tracks || [];
  }
  emit({event: 'ack', cmd: c.cmd});
});
rl.on('close', () => process.exit(0));

function whenLoaded() {
  try {
    proto.CastMessage.serialize({protocolVersion: 0, sourceId: 'a', destinationId: 'b', namespace: 'c',
                                 payloadType: 0, payloadUtf8: 'd'});
  } catch (e) {
    setTimeout(whenLoaded, 20);
    return;
  }
  server.listen(0, '127.0.0.1', () => emit({event: 'listening', port: server.server.address().port}));
}
whenLoaded();
