// Signing in. A gateway with users takes a name and a password and hands
// back a token; the page keeps only that token (in the session cookie that
// api.js reads). A gateway with one access token and no users has nobody to
// sign in as, so its token is pasted as it is. Either way the dialog checks
// the credentials before it closes: a wrong password is said in place and
// asked again.
import { ApiError, readToken, unreachable, writeToken } from './api.js';

const $ = (id) => document.getElementById(id);

// What the gateway says the page's credentials are: {user, role, priority};
// user null on a gateway that needs none.
export const nobody = { user: null, role: 'admin', priority: 0 };

async function call(method, path, { body, token } = {}) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = `Bearer ${token}`;
  let response;
  try {
    response = await fetch(path, {
      method, headers, cache: 'no-store', body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, unreachable);
  }
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    // a proxy's error page: the status says enough
  }
  return { status: response.status, data };
}

export class SignIn {
  // onIdentity(identity) runs whenever the page learns who it is.
  constructor(gateway, onIdentity) {
    this.gateway = gateway;
    this.onIdentity = onIdentity;
    this.identity = null;
    // 'user' (name and password) or 'token'; a gateway that has no users
    // to sign in as switches it to 'token' for good.
    this.mode = 'user';
    this.pending = null;  // {token, identity} checked by the open dialog

    $('signin-switch').addEventListener('click', () => this.show(this.mode === 'user' ? 'token' : 'user'));
    $('signin-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.submit();
    });
    $('sign-out').addEventListener('click', () => this.signOut());
  }

  // The Gateway's askToken: resolves with a token the gateway took, or null
  // when the operator closes the dialog. `refused` when the page's token
  // stopped working (ptzd restarted, or it ran out).
  async ask(refused) {
    this.pending = null;
    this.show(this.mode);
    $('signin-error').textContent = '';
    $('signin-password').value = '';
    $('signin-token').value = '';
    $('signin-text').textContent = refused
      ? 'The gateway no longer takes this browser\'s sign-in (ptzd restarted, or it ran out). Sign in again.'
      : 'This gateway needs you to sign in. The page keeps only a token, for this browser session.';
    const dialog = $('signin-dialog');
    dialog.returnValue = '';
    dialog.showModal();
    this.focus();
    await new Promise((resolve) => dialog.addEventListener('close', resolve, { once: true }));
    if (dialog.returnValue !== 'ok' || !this.pending) return null;
    this.learn(this.pending.identity);
    return this.pending.token;
  }

  show(mode) {
    this.mode = mode;
    for (const [id, shown] of [['signin-user', mode === 'user'], ['signin-paste', mode === 'token']]) {
      $(id).hidden = !shown;
      $(id).disabled = !shown;  // a hidden required field would block the form
    }
    $('signin-switch').textContent = mode === 'user' ? 'Paste an access token instead' : 'Sign in with a name instead';
    this.focus();
  }

  focus() {
    const name = $('signin-name');
    $(this.mode === 'token' ? 'signin-token' : name.value ? 'signin-password' : 'signin-name').focus();
  }

  async submit() {
    const submit = $('signin-submit');
    const error = $('signin-error');
    submit.disabled = true;
    error.textContent = '';
    try {
      this.pending = this.mode === 'user' ? await this.withPassword() : await this.withToken();
    } catch (failure) {
      this.pending = null;
      error.textContent = failure.message;
    } finally {
      submit.disabled = false;
    }
    if (this.pending) $('signin-dialog').close('ok');
  }

  async withPassword() {
    const name = $('signin-name').value.trim();
    const { status, data } = await call('POST', '/api/session', {
      body: { name, password: $('signin-password').value, client: 'panel' },
    });
    if (status === 201) {
      return { token: data.token, identity: { user: data.user, role: data.role, priority: data.priority } };
    }
    $('signin-password').value = '';
    if (status === 401) {
      $('signin-password').focus();
      throw new Error('Wrong name or password. Try again.');
    }
    if (status === 404) {
      this.show('token');
      throw new Error('This gateway has no user accounts: paste its access token.');
    }
    throw new Error(data?.error ?? `The gateway answered ${status}.`);
  }

  async withToken() {
    const token = $('signin-token').value.trim();
    const { status, data } = await call('GET', '/api/session', { token });
    if (status === 200) return { token, identity: data };
    $('signin-token').value = '';
    $('signin-token').focus();
    if (status === 401) throw new Error('The gateway refused that token. Paste it again.');
    throw new Error(data?.error ?? `The gateway answered ${status}.`);
  }

  // Who the page's credentials are, asking for them if the gateway wants.
  async refresh() {
    this.learn(await this.gateway.request('GET', '/api/session'));
  }

  learn(identity) {
    this.identity = identity ?? nobody;
    const who = this.identity.user;
    $('who').hidden = !who;
    $('who-name').textContent = who ? `${who} (${this.identity.role})` : '';
    this.onIdentity(this.identity);
  }

  // The token goes from the gateway and the browser; the page starts over,
  // so nothing it shows outlives the sign-in that let it see it.
  async signOut() {
    const token = readToken();
    // A sign-in's token is forgotten by the gateway; the access token of a
    // gateway without users stays good (400) and is only dropped here.
    if (token) await call('DELETE', '/api/session', { token }).catch(() => {});
    writeToken(null);
    location.reload();
  }
}
