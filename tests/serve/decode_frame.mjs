// Decodes a frame message and a record message with the page's own decoders
// and prints what they read as JSON (typed arrays as arrays, NaN as null).
// node decode_frame.mjs WEB_DIR FRAME_FILE RECORD_FILE
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [webDir, frameFile, recordFile] = process.argv.slice(2);
// The page's modules are plain .js files: copied as .mjs so that node reads
// them as the browser does, as modules.
const dir = mkdtempSync(join(tmpdir(), 'qvx-frame-'));
try {
  for (const name of ['frame', 'zoom']) {
    const text = readFileSync(join(webDir, `${name}.js`), 'utf8').replaceAll("from './frame.js'", "from './frame.mjs'");
    writeFileSync(join(dir, `${name}.mjs`), text);
  }
  const { DIVS_X, DIVS_Y, parseFrame } = await import(pathToFileURL(join(dir, 'frame.mjs')));
  const { parseRecord } = await import(pathToFileURL(join(dir, 'zoom.mjs')));
  const bytes = (file) => { const b = readFileSync(file); return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength); };
  const plain = (key, value) => (ArrayBuffer.isView(value) ? Array.from(value) : value);
  process.stdout.write(JSON.stringify({ divisions: [DIVS_X, DIVS_Y], frame: parseFrame(bytes(frameFile)), record: parseRecord(bytes(recordFile)) }, plain));
} finally {
  rmSync(dir, { recursive: true, force: true });
}
