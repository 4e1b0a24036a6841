// The grow diary: the grower's notes and the changes the box recorded when the climate or
// climate-control settings were edited.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { get, post } from '../api.js';
import { useDraft, setDraft } from '../drafts.js';
import { TextArea, ActionRow, ConfirmButton, ErrorNote, useAction } from '../fields.js';
import { changeLines } from '../diaryChanges.js';

// The climate section holds the grower's notes only; the board runs by the climate control.
const TYPES = { message: 'Note', climate: 'Climate notes changed', control: 'Climate control changed' };

function Entry({ entry, onDelete }) {
  const action = useAction();
  const lines = entry.type === 'message' ? null : changeLines(entry.data);
  return html`<li class="diary-entry" data-type=${entry.type}>
    <header><strong>${TYPES[entry.type] || entry.type}</strong> <time>${new Date(entry.date).toLocaleString()}</time></header>
    ${entry.type === 'message'
      ? html`<p class="note">${String(entry.data)}</p>`
      : lines.length
        ? html`<ul class="changes">${lines.map((line) => html`<li>${line}</li>`)}</ul>`
        : html`<p class="muted small">No value changed.</p>`}
    <${ConfirmButton} label="Delete" question="Delete this entry?" confirmLabel="Delete" action=${action}
      onConfirm=${() => action.run(() => onDelete(entry.id), 'Deleted.')} />
  </li>`;
}

export function Diary() {
  const [entries, setEntries] = useState(null);
  const [error, setError] = useState('');
  const [note, setNote] = useDraft('diary-note', async () => '');
  const add = useAction();
  const clear = useAction();
  const load = () =>
    get('/api/diary')
      .then((list) => {
        setEntries(list || []);
        setError('');
      })
      .catch((e) => setError(e.message));
  useEffect(load, []);
  const addNote = () =>
    add.run(async () => {
      if (!note || !note.trim()) throw new Error('Write something first.');
      await post('/api/diary/message', { message: note });
      setDraft('diary-note', '');
      await load();
    }, 'Added.');
  const remove = async (uuid) => {
    await post('/api/diary/delete', { uuid });
    await load();
  };
  return html`<div class="page">
    <form class="form card-plain" name="diary" onSubmit=${(e) => e.preventDefault()}>
      <${TextArea} label="New note" name="diary-note" value=${note} onInput=${setNote} />
      <${ActionRow} action=${add} label="Add note" name="add-note" onClick=${addNote} />
    </form>
    <${ErrorNote} message=${error} />
    ${entries && entries.length === 0 ? html`<p class="muted">The diary is empty.</p>` : ''}
    <ul class="diary">
      ${(entries || []).slice().reverse().map((entry) => html`<${Entry} key=${entry.id} entry=${entry} onDelete=${remove} />`)}
    </ul>
    ${entries && entries.length > 0
      ? html`<${ConfirmButton} label="Clear the diary" question="Delete every diary entry? This cannot be undone."
          confirmLabel="Delete all" action=${clear} name="clear-diary"
          onConfirm=${() => clear.run(async () => {
            await post('/api/diary/clear');
            await load();
          }, 'Cleared.')} />`
      : ''}
  </div>`;
}
