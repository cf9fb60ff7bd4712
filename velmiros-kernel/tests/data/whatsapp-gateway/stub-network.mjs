// Loaded with `node --import` before the gateway program: the program's import of the WhatsApp
// Web library resolves to fake-baileys.cjs beside this file, which keeps the library's own parts
// and plays its network part.
import { register } from 'node:module';

register('./stub-network-hooks.mjs', import.meta.url);
