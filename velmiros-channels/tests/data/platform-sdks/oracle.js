// Runs the platforms' own SDKs over the values a test gives (a JSON file named on the command
// line) and prints what they make of them, so that the adapters' signatures and payload crypto
// are checked against an implementation that is not ours.
const fs = require('fs');
const { validateSignature } = require('@line/bot-sdk');
const wecom = require('@wecom/crypto');
const { AESCipher } = require('@larksuiteoapi/node-sdk');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const theirs = wecom.encrypt(input.wecom.key, input.wecom.message, input.wecom.receiver);
const output = {
  line_valid: validateSignature(input.line.body, input.line.secret, input.line.signature),
  line_forged: validateSignature(input.line.body + ' ', input.line.secret, input.line.signature),
  wecom_ours: wecom.decrypt(input.wecom.key, input.wecom.ours).message,
  wecom_theirs: theirs,
  wecom_signature: wecom.getSignature(input.wecom.token, input.wecom.timestamp,
                                      input.wecom.nonce, theirs),
  feishu_ours: new AESCipher(input.feishu.key).decrypt(input.feishu.ours),
};
process.stdout.write(JSON.stringify(output));
