// Mocked timers and a mocked clock that behave alike on every Node.js the project supports. Node 20
// and later take the runner's timer names as `{ apis }` and can mock Date; Node 18 (Debian 12's)
// takes a plain list and mocks no Date. So the timers are the runner's, enabled in whichever form
// it takes, and the clock is this module's own.

// Mocks the timer functions named in `apis` (setTimeout, setInterval, setImmediate) for test `t`;
// the runner's `t.mock.timers.tick` and `reset` then drive them.
export function mockTimerFunctions(t, apis) {
  try {
    t.mock.timers.enable({ apis });
  } catch (error) {
    if (error.code !== 'ERR_INVALID_ARG_TYPE') throw error;
    t.mock.timers.enable(apis);
  }
}

// Replaces Date for the rest of test `t` with one whose `Date.now()` and `new Date()` read a clock
// that stands at `now` and moves only when told. Gives `{ tick(ms), setTime(ms) }`.
export function mockClock(t, now) {
  const RealDate = globalThis.Date;
  let current = now;
  class MockDate extends RealDate {
    constructor(...args) {
      super(...(args.length > 0 ? args : [current]));
    }

    static now() {
      return current;
    }
  }
  globalThis.Date = MockDate;
  t.after(() => {
    globalThis.Date = RealDate;
  });
  return {
    tick(ms) {
      current += ms;
    },
    setTime(ms) {
      current = ms;
    },
  };
}
