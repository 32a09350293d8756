// The page's own dialogs: a confirmation and a rename. Cancel is a plain
// button, so Enter in a dialog's field submits it.
import { $ } from './page.js';

function openDialog(dialog) {
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
}

for (const button of document.querySelectorAll('dialog [data-close]')) {
  button.addEventListener('click', () => button.closest('dialog').close(button.value));
}

export function confirmDialog(text, okLabel) {
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = okLabel;
  return openDialog($('confirm-dialog'));
}

// The name typed, or null when the operator cancels.
export async function renameDialog(label, current) {
  $('rename-label').textContent = label;
  $('rename-input').value = current ?? '';
  return await openDialog($('rename-dialog')) ? $('rename-input').value.trim() : null;
}
