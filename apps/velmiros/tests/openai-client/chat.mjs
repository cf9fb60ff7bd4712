// Calls the daemon's OpenAI-compatible API with the `openai` npm package, so that its answers
// are read by a client nobody here wrote. Prints what it saw as one JSON object and exits 0;
// exits 1 when a call that should work fails.
//
//   node chat.mjs <base url ending in /v1> <api key> <model> <step>
// Steps:
//   main        list the models, one whole and one streamed completion, an unknown model and a
//               wrong key
//   failing     one streamed completion whose turn fails
//   disconnect  a streamed completion given up after its first chunk, then a whole one
//   whole-disconnect  a whole completion given up while it waits, then another
//
// The two disconnect steps take a sixth argument, a file: the client gives up once the file
// exists (the test creates it when the slow model call has reached the provider), so the turn
// it leaves is always stopped during that call.
import {existsSync} from 'node:fs';
import OpenAI from 'openai';

const [baseURL, apiKey, model, step, goFile] = process.argv.slice(2);
if (!baseURL || !apiKey || !model || !step) {
  console.error('usage: node chat.mjs <base url> <api key> <model> <step>');
  process.exit(2);
}
const client = new OpenAI({baseURL, apiKey, maxRetries: 0, timeout: 60000});
// Resolves once the go file exists (at once without one; after 30 s at the latest).
async function goSignal() {
  for (let waited = 0; goFile && !existsSync(goFile) && waited < 30000; waited += 20) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
const out = {};
const errorOf = (e) => ({status: e.status ?? null, code: e.code ?? null, type: e.type ?? null,
                         message: e.message});

async function collect(stream) {
  const seen = {text: '', finishes: [], chunks: 0, ids: [], models: [], roles: []};
  for await (const chunk of stream) {
    seen.chunks++;
    if (!seen.ids.includes(chunk.id)) seen.ids.push(chunk.id);
    if (!seen.models.includes(chunk.model)) seen.models.push(chunk.model);
    const choice = chunk.choices[0];
    if (choice.delta.role) seen.roles.push(choice.delta.role);
    if (choice.delta.content) seen.text += choice.delta.content;
    if (choice.finish_reason) seen.finishes.push(choice.finish_reason);
  }
  return seen;
}

try {
  if (step === 'main') {
    const models = await client.models.list();
    out.models = models.data.map((m) => ({id: m.id, object: m.object, owned_by: m.owned_by}));
    const whole = await client.chat.completions.create({
      model, messages: [{role: 'system', content: 'Be brief.'}, {role: 'user', content: 'Say hello.'}],
    });
    out.whole = {id: whole.id, object: whole.object, model: whole.model,
                 content: whole.choices[0].message.content, role: whole.choices[0].message.role,
                 finish: whole.choices[0].finish_reason, usage: whole.usage};
    out.streamed = await collect(await client.chat.completions.create({
      model, stream: true, messages: [{role: 'user', content: 'Stream it, please.'}],
    }));
    try {
      await client.chat.completions.create({model: 'nobody-here',
                                            messages: [{role: 'user', content: 'hi'}]});
      out.unknown = 'answered';
    } catch (e) {
      out.unknown = errorOf(e);
    }
    try {
      await new OpenAI({baseURL, apiKey: 'not-the-key', maxRetries: 0}).models.list();
      out.wrong_key = 'answered';
    } catch (e) {
      out.wrong_key = errorOf(e);
    }
  } else if (step === 'failing') {
    const stream = await client.chat.completions.create({
      model, stream: true, messages: [{role: 'user', content: 'This one fails.'}],
    });
    out.seen = {finishes: []};
    try {
      for await (const chunk of stream) {
        if (chunk.choices?.[0]?.finish_reason) out.seen.finishes.push(chunk.choices[0].finish_reason);
      }
      out.error = null;
    } catch (e) {
      out.error = errorOf(e);
    }
  } else if (step === 'disconnect') {
    const controller = new AbortController();
    const stream = await client.chat.completions.create(
        {model, stream: true, messages: [{role: 'user', content: 'A slow one.'}]},
        {signal: controller.signal});
    try {
      for await (const chunk of stream) {
        out.first = chunk.choices[0].delta;
        await goSignal();
        controller.abort();
      }
    } catch (e) {
      out.aborted = e.name;
    }
    const started = Date.now();
    const whole = await client.chat.completions.create({
      model, messages: [{role: 'user', content: 'And now a quick one.'}],
    });
    out.after = {content: whole.choices[0].message.content, ms: Date.now() - started};
  } else if (step === 'whole-disconnect') {
    // Gives up on a whole answer while it waits, then asks again.
    const controller = new AbortController();
    goSignal().then(() => controller.abort());
    try {
      await client.chat.completions.create(
          {model, messages: [{role: 'user', content: 'A slow one.'}]},
          {signal: controller.signal, maxRetries: 0});
      out.aborted = null;
    } catch (e) {
      out.aborted = e.name;
    }
    const started = Date.now();
    const whole = await client.chat.completions.create({
      model, messages: [{role: 'user', content: 'And now a quick one.'}],
    });
    out.after = {content: whole.choices[0].message.content, ms: Date.now() - started};
  }
  console.log(JSON.stringify(out));
  process.exit(0);
} catch (e) {
  console.error(`failed: ${e.stack ?? e}`);
  console.log(JSON.stringify(out));
  process.exit(1);
}
