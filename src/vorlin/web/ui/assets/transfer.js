// Pictures from the user's own machine, uploaded into this tab's upload session, and results
// saved back to it: one file through an object URL and <a download>, several as one zip.

import { ResultFileName, FormatOfContentType } from './format.js';

const kSessionKey = 'vorlin.uploadSession';
const kParallel = 2;

// One upload session per tab: sessionStorage is per tab and survives a reload.
export function UploadSession() {
  let id = sessionStorage.getItem(kSessionKey);
  if (!id) {
    id = crypto.randomUUID().replaceAll('-', '');
    sessionStorage.setItem(kSessionKey, id);
  }
  return id;
}

// Uploads `files`; onProgress(done, total) after each; resolves to {added, refused}: the include
// answers' files and [{name, error}] for each file the server did not take.
export async function UploadFiles(api, files, onProgress) {
  const session = UploadSession();
  const queue = [...files];
  const added = [];
  const refused = [];
  let done = 0;
  const worker = async () => {
    while (queue.length) {
      const file = queue.shift();
      try {
        const answer = await api.upload(session, file);
        added.push(...(answer.files || []));
      } catch (err) {
        refused.push({ name: file.name, error: err.message });
        if (err.unreachable) {
          // No server: the rest would fail the same way.
          refused.push(...queue.splice(0).map((f) => ({ name: f.name, error: err.message })));
        }
      }
      onProgress(++done, files.length);
    }
  };
  await Promise.all(Array.from({ length: Math.min(kParallel, files.length) }, worker));
  return { added, refused };
}

// Saves a blob as a file of the user's (the browser's downloads).
export function SaveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  // The browser reads the blob after this task; a minute is ample for it to have its copy.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export async function DownloadOne(api, rec) {
  const blob = await api.imageBlob(rec.id, 'compressed');
  SaveBlob(blob, ResultFileName(rec.name, FormatOfContentType(blob.type) || rec.format));
}

export async function DownloadZip(api, ids) {
  const blob = await api.download(ids);
  SaveBlob(blob, 'vorlin-results.zip');
}
