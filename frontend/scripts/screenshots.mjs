// Screenshots of every screen of the built page, for a look by eye.
//
//   npm run build
//   npm install --no-save playwright-core      (not a project dependency)
//   node scripts/screenshots.mjs [outDir]      (default: screenshots/)
//
// Serves dist/ with Vite's preview server, opens it in the system's Chromium
// (/usr/bin/chromium, or CHROMIUM=path) at the window's size of 420 x 720,
// and fakes the two edges of the page: the host bridge (window.__KARVESSA__)
// and the account service (every request to ".../v1/...").
import { mkdir } from 'node:fs/promises';
import { resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { preview } from 'vite';

const outDir = resolve(process.argv[2] ?? 'screenshots');
const PORT = 4180;

const SUBSCRIPTION = { plan: { name: 'Pro' }, daysLeft: 27, endsAt: '2026-04-02T12:00:00Z', isShared: true, sharedRole: 'owner' };
const SERVERS = [
  { id: 'nl1', name: 'Amsterdam', countryCode: 'NL', isActive: true },
  { id: 'de1', name: 'Frankfurt', countryCode: 'DE', isActive: true },
  { id: 'fi1', name: 'Helsinki', countryCode: 'FI', isActive: false },
];
const DEVICES = {
  devices: [
    { id: 'd1', platform: 'windows', is_current: true, last_seen: '2026-03-05T09:07:00Z', created_at: '2026-01-01T10:00:00Z' },
    { id: 'd2', platform: 'android', is_current: false, created_at: '2026-02-11T18:30:00Z' },
  ],
  used: 2,
  max: 3,
};
const REFERRALS = {
  referral_link: 'https://app.karvessavpn.com/r/KRV-7Q2X',
  referral_code: 'KRV-7Q2X',
  invited_count: 3,
  bonus_days_earned: 21,
  max_bonus_days: 90,
  bonus_by_plan: [
    { plan_id: 'm', plan_name: 'Месяц', bonus_days: 7 },
    { plan_id: 'y', plan_name: 'Год', bonus_days: 30 },
  ],
};
const SHARED = { in_shared_account: true, role: 'owner', seats_used: 2, seats_capacity: 5 };

/** The fake host, run in the page before its script. */
function fakeHost(scenario) {
  const listeners = {};
  const signedIn = scenario.signedIn
    ? JSON.stringify({ state: { accessToken: 'demo-access', refreshToken: 'demo-refresh' }, version: 0 })
    : null;
  const commands = {
    'plugin:secure-store|get': () => (scenario.loading ? new Promise(() => {}) : signedIn),
    'plugin:secure-store|set': () => null,
    'plugin:secure-store|remove': () => null,
    vpn_is_connected: () => Boolean(scenario.connected),
    vpn_is_kill_switch_active: () => Boolean(scenario.killSwitch),
    vpn_get_settings: () => scenario.settings,
    vpn_set_settings: () => null,
    vpn_connect: () => null,
    vpn_disconnect: () => null,
    'plugin:updater|check': () =>
      scenario.update ? { rid: 1, currentVersion: '0.1.0', version: '0.2.0', date: null, body: null, rawJson: {} } : null,
    'plugin:updater|download_and_install': () => new Promise(() => {}),
    'plugin:shell|open': () => null,
  };
  window.__KARVESSA__ = {
    invoke: (cmd) => (commands[cmd] ? Promise.resolve(commands[cmd]()) : Promise.reject(`command ${cmd} not found`)),
    listen: (event, cb) => {
      (listeners[event] ??= []).push(cb);
      return Promise.resolve(() => {});
    },
    Channel: class {
      constructor(onmessage) {
        this.onmessage = onmessage;
      }
    },
  };
}

const baseSettings = {
  kill_switch: true,
  updater_check_on_start: true,
  autostart_enabled: false,
  split_tunnel_enabled: false,
  split_tunnel_mode: 'exclude',
  split_tunnel_processes: [],
};

const screens = [
  { name: '01-loading', scenario: { loading: true } },
  { name: '02-sign-in', scenario: {} },
  {
    name: '03-sign-in-error',
    scenario: {},
    act: async (page) => {
      await page.fill('input[type=email]', 'user@example.com');
      await page.fill('input[type=password]', 'short');
      await page.click('button[type=submit]');
    },
  },
  { name: '04-subscription-gate', scenario: { signedIn: true }, subscription: null },
  { name: '05-dashboard-idle', scenario: { signedIn: true, settings: baseSettings } },
  { name: '06-connected', scenario: { signedIn: true, connected: true, settings: baseSettings } },
  { name: '07-kill-switch', scenario: { signedIn: true, killSwitch: true, settings: baseSettings } },
  {
    name: '08-split-tunnel',
    scenario: {
      signedIn: true,
      settings: {
        ...baseSettings,
        split_tunnel_enabled: true,
        split_tunnel_mode: 'include',
        split_tunnel_processes: ['C:\\Program Files\\Mozilla Firefox\\firefox.exe', 'Telegram'],
      },
    },
  },
  {
    name: '09-update-available',
    scenario: { signedIn: true, update: true, settings: baseSettings },
    act: async (page) => {
      await page.click('text=Проверить обновления');
      await page.waitForSelector('text=Доступна версия 0.2.0');
    },
  },
  {
    name: '10-update-downloading',
    scenario: { signedIn: true, update: true, settings: baseSettings },
    act: async (page) => {
      await page.click('text=Проверить обновления');
      await page.click('text=Установить');
      await page.waitForSelector('text=Загрузка обновления…');
    },
  },
  { name: '11-connect-error', scenario: { signedIn: true, settings: baseSettings }, configError: true },
];

async function main() {
  await mkdir(outDir, { recursive: true });
  const server = await preview({ preview: { port: PORT, strictPort: true, open: false }, logLevel: 'warn' });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  try {
    for (const screen of screens) {
      const context = await browser.newContext({ viewport: { width: 420, height: 720 }, deviceScaleFactor: 1 });
      const page = await context.newPage();
      page.on('pageerror', (err) => console.error(`${screen.name}: ${err.message}`));
      await page.addInitScript(fakeHost, screen.scenario);
      await page.route(/\/v1\//, (route) => {
        const url = new URL(route.request().url());
        const path = url.pathname.replace(/^.*\/v1/, '');
        const json = (body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
        switch (path) {
          case '/subscriptions/current':
            return json({ subscription: 'subscription' in screen ? screen.subscription : SUBSCRIPTION });
          case '/vpn/servers':
            return json(SERVERS);
          case '/vpn/config':
            return screen.configError
              ? json({ error: { code: 'DEVICE_LIMIT_EXCEEDED', message: 'limit' } }, 403)
              : json({ connection_uri: 'vless://demo', server: { name: 'Amsterdam' } });
          case '/devices':
            return json(DEVICES);
          case '/referrals/me':
            return json(REFERRALS);
          case '/shared-accounts/me':
            return json(SHARED);
          default:
            return json({}, 404);
        }
      });
      await page.goto(`http://localhost:${PORT}/`);
      await page.waitForTimeout(400);
      if (screen.act) await screen.act(page);
      if (screen.configError) await page.click('text=Подключить');
      await page.waitForTimeout(600);
      await page.screenshot({ path: `${outDir}/${screen.name}.png`, fullPage: true });
      await context.close();
      console.log(`${outDir}/${screen.name}.png`);
    }
  } finally {
    await browser.close();
    await new Promise((r) => server.httpServer.close(r));
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
