// Page side of the command and event channels. Injected into the main world of the main
// window's page at document creation, right after qwebchannel.js (in the same function scope).
(function () {
  'use strict';
  if (window.velquarrine) return;

  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;
  // The number the program gave this load of the page. Call ids start at 1 in every load, so a
  // reply counts only when it names this load as well.
  var load = 0;
  var nextListener = 1;

  function transport() {
    return typeof qt !== 'undefined' && qt && qt.webChannelTransport ? qt.webChannelTransport : null;
  }

  // Command name -> the last long answer kept: { tag, value }. Values are frozen, so one kept
  // value can be handed to every call that is answered with it.
  var held = new Map();

  function freeze(value) {
    if (value === null || typeof value !== 'object' || Object.isFrozen(value)) return value;
    Object.freeze(value);
    Object.keys(value).forEach(function (key) { freeze(value[key]); });
    return value;
  }

  // The one reply to call `id`: "+" and the value's JSON; "*", a tag, a space and the JSON of a
  // value to keep under that tag; "=" for the value the call said the page holds; "-" and the
  // error text.
  function settle(id, reply) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var kind = reply.charAt(0);
    if (kind === '-') {
      call.reject(reply.slice(1));
      return;
    }
    if (kind === '=' && call.held) {
      call.resolve(call.held.value);
      return;
    }
    var text = reply.slice(1);
    var tag = 0;
    if (kind === '*') {
      var space = reply.indexOf(' ');
      tag = space > 1 ? Number(reply.slice(1, space)) : 0;
      text = reply.slice(space + 1);
    }
    var value;
    try {
      if (kind !== '+' && !(kind === '*' && tag > 0)) throw new Error('unknown reply');
      value = freeze(JSON.parse(text));
    } catch (e) {
      call.reject('invalid answer to command ' + call.name);
      return;
    }
    if (kind === '*') held.set(call.name, { tag: tag, value: value });
    call.resolve(value);
  }

  var bridge = new Promise(function (resolve, reject) {
    function connect() {
      var t = transport();
      if (!t) return false;
      new QWebChannel(t, function (channel) {
        var b = channel.objects.velqBridge;
        if (!b) {
          reject('command channel unavailable');
          return;
        }
        b.answered.connect(function (replyLoad, id, reply) {
          if (replyLoad === load) settle(id, reply);
        });
        b.event.connect(function (name, payload) {
          var set = listeners.get(name);
          if (!set || set.size === 0) return;
          var value = null;
          try {
            value = JSON.parse(payload);
          } catch (e) {
            return;
          }
          Array.from(set).forEach(function (entry) {
            try {
              entry.handler({ event: name, id: entry.id, payload: value });
            } catch (e) {
              setTimeout(function () { throw e; });
            }
          });
        });
        b.open_load(function (number) {
          if (typeof number !== 'number' || number <= 0) {
            reject('command channel unavailable');
            return;
          }
          load = number;
          resolve(b);
        });
      });
      return true;
    }
    if (!connect()) {
      document.addEventListener('DOMContentLoaded', function () {
        if (!connect()) reject('command channel unavailable');
      }, { once: true });
    }
  });

  function invoke(name, args) {
    if (typeof name !== 'string') return Promise.reject('command name must be a string');
    var payload;
    try {
      payload = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject('command ' + name + ': arguments cannot be sent: ' + e);
    }
    return bridge.then(function (b) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        // The value held now is the one a "=" reply means, whatever arrives in the meantime.
        var kept = held.get(name) || null;
        pending.set(id, { name: name, held: kept, resolve: resolve, reject: reject });
        // A command answered at once comes back as the call's own reply; "" means the reply
        // follows through `answered`.
        b.invoke(load, id, name, payload, kept ? kept.tag : 0, function (now) {
          if (typeof now === 'string' && now.length > 0) settle(id, now);
        });
      });
    });
  }

  function listen(name, handler) {
    if (typeof name !== 'string' || typeof handler !== 'function') {
      return Promise.reject('listen needs an event name and a handler');
    }
    var entry = { id: nextListener++, handler: handler };
    function drop() {
      var current = listeners.get(name);
      if (!current) return false;
      var had = current.delete(entry);
      if (current.size === 0) listeners.delete(name);
      return had;
    }
    // Registered here first so that no event sent right after the answer is missed.
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    set.add(entry);
    return invoke('plugin:event|listen', { event: name, handler: entry.id }).then(
      function () {
        return function unlisten() {
          if (!drop()) return Promise.resolve();
          // Removed on this side already; a failure here only means the events keep coming.
          return invoke('plugin:event|unlisten', { event: name, eventId: entry.id }).then(
            function () {},
            function () {}
          );
        };
      },
      function (error) {
        drop();
        throw error;
      }
    );
  }

  Object.defineProperty(window, 'velquarrine', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
