// The page's own dialogs: a confirmation and a rename. Cancel is a plain
// button, so Enter in a dialog's field submits it.
import { $, fitBytes } from './page.js';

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

// Asks for a name and hands it to apply(name), which throws to refuse it:
// then the dialog stays open with the reason and the name as typed. True
// once a name is taken, false when the operator cancels.
export function renameDialog(label, current, apply) {
  const dialog = $('rename-dialog');
  const input = $('rename-input');
  $('rename-label').textContent = label;
  $('rename-error').textContent = '';
  input.value = current ?? '';
  fitBytes(input);
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    const form = $('rename-form');
    const submit = async (event) => {
      event.preventDefault();
      try {
        await apply(input.value.trim());
        dialog.close('ok');
      } catch (error) {
        $('rename-error').textContent = error?.message ?? String(error);
        input.focus();
      }
    };
    form.addEventListener('submit', submit);
    dialog.addEventListener('close', () => {
      form.removeEventListener('submit', submit);
      resolve(dialog.returnValue === 'ok');
    }, { once: true });
  });
}
