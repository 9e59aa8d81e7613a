// A scripted Cast receiver for the media connection tests: cast_receiver.js
// launching the default media receiver that, on LOAD, fetches "contentId"
// with ffprobe before it answers.
//   node cast_media_receiver.js <certificate.pem> <key.pem>
// Prints what cast_receiver.js prints, and after each LOAD:
//   {"event":"probe","url":..,"ok":true|false,"duration":..}
// Reads the commands of cast_receiver.js, and:
//   {"cmd":"load","mode":"playing"|"fail"|"silent","tracks":[..]}
'use strict';
const {execFile} = require('child_process');
const {startReceiver, emit} = require('./cast_receiver');

const MEDIA = 'urn:x-cast:com.google.cast.media';
const TRANSPORT = 'media-1';

let loadMode = 'playing';
let tracks = [];

function onMessage(server, client, src, ns, m) {
  if (ns === MEDIA && m.type === 'LOAD') {
    const url = m.media && m.media.contentId;
    execFile('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', url],
             {timeout: 60000}, (err, stdout) => {
               const duration = parseFloat(stdout);
               emit({event: 'probe', url: url, ok: !err && duration > 0, duration: duration || 0});
               // The sender may have gone while ffprobe read the stream:
               // castv2 throws on a send to a client it no longer has.
               if (!server.clients[client]) return;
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
}

function onCommand(c) {
  if (c.cmd === 'load') {
    loadMode = c.mode || loadMode;
    tracks = c.tracks || [];
  }
}

startReceiver({transportId: TRANSPORT, sessionId: 'media-session-1', displayName: 'Default Media Receiver',
               onMessage: onMessage, onCommand: onCommand});
