// The resolve hook of stub-network.mjs: only the gateway program's own import is redirected,
// so the stand-in can still load the real library.
import { fileURLToPath } from 'node:url';

const fake = new URL('./fake-baileys.cjs', import.meta.url).href;

export async function resolve(specifier, context, next) {
  const parent = context.parentURL ? fileURLToPath(context.parentURL) : '';
  if (specifier === '@whiskeysockets/baileys' && parent.endsWith('index.js') &&
      !parent.includes('node_modules')) {
    return { url: fake, shortCircuit: true };
  }
  return next(specifier, context);
}
