// Runs @20minutes/s3rver for the tests: node s3rver_main.js DIR [PORT]
// listens on 127.0.0.1 (port 0: the system picks one), stores its data under
// DIR and prints "PORT <port>" once it accepts requests. The key pair comes
// from S3RVER_ACCESS_KEY / S3RVER_SECRET_KEY and replaces the built-in one.
'use strict';

const S3rver = require('@20minutes/s3rver');
const { DUMMY_ACCOUNT } = require('@20minutes/s3rver/lib/models/account');

const access = process.env.S3RVER_ACCESS_KEY;
const secret = process.env.S3RVER_SECRET_KEY;
if (access && secret) {
  DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
  DUMMY_ACCOUNT.createKeyPair(access, secret);
}

const server = new S3rver({
  address: '127.0.0.1',
  port: Number(process.argv[3] || 0),
  directory: process.argv[2],
  silent: process.env.S3RVER_SILENT !== '0',
});
server.run().then(
  ({ address, port }) => console.log(`PORT ${port} ${address}`),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
// A close() on the signal waits for open connections; the data is thrown away.
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
