// The gateway's HTTP API and event stream, as any other client uses them.
// The page holds no powers of its own: every action here is one API call.

// The token lives in a session cookie: every tab of this browser shares it
// and it goes when the browser closes. ptzd reads only the header.
const tokenCookie = 'ptzd-token';

export function readToken() {
  const match = document.cookie.match(new RegExp(`(?:^|;\\s*)${tokenCookie}=([^;]*)`));
  return match ? decodeURIComponent(match[1]) : null;
}

export function writeToken(token) {
  const secure = location.protocol === 'https:' ? '; Secure' : '';
  document.cookie = token
    ? `${tokenCookie}=${encodeURIComponent(token)}; path=/; SameSite=Strict${secure}`
    : `${tokenCookie}=; path=/; max-age=0; SameSite=Strict${secure}`;
}

export class ApiError extends Error {
  // data: the answer's JSON, as a 409's holder and until.
  constructor(status, message, data = null) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

// The operator closed the sign-in dialog: nothing more is asked until they
// choose to sign in.
export class SignedOut extends Error {
  constructor() {
    super('Not signed in');
  }
}

// A reply this late: the socket is open and the network holds it.
const stallMs = 1000;

export const unreachable = 'The gateway does not answer: ptzd is stopped or the network is down.';

export class Gateway {
  // askToken: async (refused) => a token the gateway takes, or null when
  // the operator gives up; called when the gateway answers 401, `refused`
  // when the token the page had no longer works.
  constructor(askToken) {
    this.askToken = askToken;
    this.asking = null;   // one prompt for every request waiting on it
    this.session = null;  // the event stream's session: moves end with it
    this.socket = null;   // the event stream, which also carries moves and stops
    this.replies = new Map();  // command id -> {resolve, reject}
    this.lastId = 0;
  }

  get token() {
    return readToken();
  }

  async signIn(refused) {
    this.asking ??= this.askToken(refused).finally(() => { this.asking = null; });
    const token = await this.asking;
    if (!token) throw new SignedOut();
    writeToken(token);
  }

  async request(method, path, body) {
    for (;;) {
      const headers = {};
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      if (this.token) headers.Authorization = `Bearer ${this.token}`;
      if (this.session) headers['X-Ptz-Session'] = this.session;
      let response;
      try {
        response = await fetch(path, {
          method,
          headers,
          body: body === undefined ? undefined : JSON.stringify(body),
          cache: 'no-store',
        });
      } catch {
        throw new ApiError(0, unreachable);
      }
      if (response.status === 401) {
        const refused = Boolean(headers.Authorization);
        if (refused && this.token === headers.Authorization.slice('Bearer '.length)) writeToken(null);
        await this.signIn(refused);
        continue;
      }
      const text = await response.text();
      let data = null;
      try {
        data = text ? JSON.parse(text) : null;
      } catch {
        // a proxy's HTML error page, say: keep the status
      }
      if (!response.ok) {
        throw new ApiError(response.status, data?.error ?? `${method} ${path}: ${response.status}`, data);
      }
      return data;
    }
  }

  cameras() { return this.request('GET', '/api/cameras'); }
  camera(name) { return this.request('GET', `/api/cameras/${encodeURIComponent(name)}`); }
  lines() { return this.request('GET', '/api/lines'); }
  directions() { return this.request('GET', '/api/directions'); }

  camPath(name, rest) { return `/api/cameras/${encodeURIComponent(name)}/${rest}`; }
  // hold: the number of the press this move starts or renews, for ptzd to
  // drop a renewal that comes after the press ran out (a stalled socket).
  move(name, direction, panSpeed, tiltSpeed, timeoutMs, hold) {
    return this.command('move', name,
      { direction, pan_speed: panSpeed, tilt_speed: tiltSpeed, timeout_ms: timeoutMs }, { hold });
  }
  stop(name) { return this.command('stop', name); }
  // A turn by degrees from where the camera points (right and up positive).
  turn(name, pan, tilt) { return this.request('POST', this.camPath(name, 'relative'), { pan, tilt }); }

  // A move or a stop as a message on the event stream's socket, answered
  // there: a held button's renewals cost no HTTP request, and the move ends
  // with the socket. Only while the socket is not open, an HTTP request.
  // socketFields go on the socket only.
  command(type, name, fields, socketFields = {}) {
    const socket = this.socket;
    if (socket?.readyState !== WebSocket.OPEN || !this.session) {
      return this.request('POST', this.camPath(name, type), fields);
    }
    const id = ++this.lastId;
    socket.send(JSON.stringify({ type, camera: name, ...fields, ...socketFields, id }));
    return new Promise((resolve, reject) => {
      this.replies.set(id, { resolve, reject, type, sent: performance.now() });
    });
  }

  // Whether a command has waited for its reply longer than stallMs.
  stalled() {
    const oldest = this.replies.values().next().value;
    return Boolean(oldest) && performance.now() - oldest.sent > stallMs;
  }

  answer(reply) {
    const waiting = this.replies.get(reply.id);
    if (!waiting) return;
    this.replies.delete(reply.id);
    if (reply.status < 300) waiting.resolve(null);
    else waiting.reject(new ApiError(reply.status, reply.error ?? `${waiting.type}: ${reply.status}`, reply));
  }
  setSpeed(name, pan, tilt) { return this.request('PUT', this.camPath(name, 'speed'), { pan, tilt }); }
  gotoPreset(name, n) { return this.request('POST', this.camPath(name, `presets/${n}/goto`)); }
  storePreset(name, n, label) {
    return this.request('POST', this.camPath(name, `presets/${n}/store`),
      label ? { name: label } : undefined);
  }
  renamePreset(name, n, label) {
    return this.request('PUT', this.camPath(name, `presets/${n}`), { name: label });
  }
  startTour(name, steps) { return this.request('POST', this.camPath(name, 'tour'), { steps }); }
  stopTour(name) { return this.request('DELETE', this.camPath(name, 'tour')); }
  keepTour(name, tour, steps) {
    return this.request('PUT', this.camPath(name, `tours/${encodeURIComponent(tour)}`), { steps });
  }
  forgetTour(name, tour) { return this.request('DELETE', this.camPath(name, `tours/${encodeURIComponent(tour)}`)); }
  startKeptTour(name, tour) {
    return this.request('POST', this.camPath(name, `tours/${encodeURIComponent(tour)}/start`));
  }
  aux(name, n, on) { return this.request('POST', this.camPath(name, `aux/${n}`), { on }); }

  // Calls onEvent for every event; onState('up' | 'down') as the stream
  // comes and goes, and onStall(true | false) as replies stop and come
  // again. Reconnects by itself with a growing pause.
  listen(onEvent, onState, onStall) {
    let pause = 250;
    let stalled = false;
    setInterval(() => {
      if (this.stalled() !== stalled) onStall(stalled = !stalled);
    }, 200);
    const open = () => {
      const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
      const query = this.token ? `?access_token=${encodeURIComponent(this.token)}` : '';
      const socket = new WebSocket(`${scheme}//${location.host}/api/events${query}`);
      this.socket = socket;
      socket.onopen = () => {
        pause = 250;
        onState('up');
      };
      socket.onmessage = (message) => {
        let event;
        try {
          event = JSON.parse(message.data);
        } catch {
          return;
        }
        if (event.type === 'reply') {
          this.answer(event);
          return;
        }
        if (event.type === 'hello') this.session = event.session;
        onEvent(event);
      };
      socket.onclose = () => {
        this.session = null;
        this.socket = null;
        // Unanswered: a move among them ended with the socket anyway.
        for (const { reject } of this.replies.values()) reject(new ApiError(0, unreachable));
        this.replies.clear();
        onState('down');
        setTimeout(open, pause);
        pause = Math.min(pause * 2, 5000);
      };
    };
    open();
  }
}
