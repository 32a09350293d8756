// Who drives each camera, as the gateway says: the `control` field of the
// camera list and of one camera, and the `control` events. The page keeps
// a holder until the gateway announces the hold's end: the `until` of an
// event is the time of that change, and the holder's renewals move it on
// without a word.

// What a command needs of the page's role: viewers read, operators drive
// and keep tours, admins also change presets.
const rank = { viewer: 0, operator: 1, admin: 2 };
export const needs = { drive: 'operator', stop: 'operator', tours: 'operator', presets: 'admin' };

export function permits(identity, what) {
  return (rank[identity?.role] ?? rank.admin) >= rank[needs[what]];
}

// Without users (or with only the one token) ptzd names each page's
// control after its event stream's session: this page knows its own, and
// shows the others' as "another panel".
const panelPrefix = 'panel ';
const tokenUser = 'token';
export function controllerOf(identity, session) {
  if (identity.user && identity.user !== tokenUser) return identity;
  return { ...identity, user: session ? `${panelPrefix}${session.slice(0, 8)}` : null };
}
export function shownName(user) {
  return user?.startsWith(panelPrefix) ? 'another panel' : user;
}

function timeOf(until) {
  const time = typeof until === 'number' ? until : Date.parse(until);
  return Number.isFinite(time) ? new Date(time).toLocaleTimeString() : null;
}

export class Controllers {
  constructor() {
    this.byCamera = new Map();  // name -> {user, priority, until}
  }

  // A snapshot follows every hello: it names each camera held right now.
  clear() {
    this.byCamera.clear();
  }

  set(name, control) {
    if (control?.user) this.byCamera.set(name, control);
    else this.byCamera.delete(name);
  }

  // A camera object from the API; its events carry no `control` and change
  // nothing here.
  fromCamera(camera) {
    if (camera && 'control' in camera) this.set(camera.name, camera.control);
  }

  of(name) {
    return this.byCamera.get(name) ?? null;
  }

  // The holder that would refuse `identity`'s moves: another user of equal
  // or higher priority. Null when the page may drive (or take over).
  refusing(name, identity) {
    const control = this.of(name);
    if (!control || !identity?.user || control.user === identity.user) return null;
    return (control.priority ?? 0) >= (identity.priority ?? 0) ? control : null;
  }

  // The camera's heading line; null when nobody holds it.
  describe(name, identity) {
    const control = this.of(name);
    if (!control) return null;
    if (identity?.user && control.user === identity.user) return 'You control this camera';
    if (this.refusing(name, identity)) return `Controlled by ${shownName(control.user)}`;
    return `Controlled by ${shownName(control.user)}, of a lower priority: a move takes over`;
  }
}

// A command refused because another user holds the camera (a 409 is also
// the module refusing one): over HTTP the answer names the holder, over the
// event stream a reply has only the error text, which says it too.
export function heldBy(error) {
  if (error?.status !== 409) return null;
  return error.data?.holder ?? error.message?.match(/ is controlled by (.+?) until /)?.[1] ?? null;
}

export function refusalText(error) {
  const until = timeOf(error.data?.until ?? error.message?.match(/ until (\S+)$/)?.[1]);
  return `Controlled by ${shownName(heldBy(error))}${until ? ` until ${until}` : ''}: this page does not move the camera meanwhile.`;
}
