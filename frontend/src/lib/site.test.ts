import { afterEach, describe, expect, it } from 'vitest';
import { resolveApiBase, LOCAL_API_BASE } from '../config';
import { installBridge, removeBridge } from '../test/fakes';
import { installExternalLinkHandler, isExternalAddress, normalizeSiteUrl } from './site';

const HOSTS = { publicHost: 'karvessavpn.com', appHost: 'app.karvessavpn.com' };

describe('normalizeSiteUrl', () => {
  it.each([
    ['karvessavpn.com/', 'https://app.karvessavpn.com'],
    ['http://karvessavpn.com', 'https://app.karvessavpn.com'],
    ['https://KarvessaVPN.com///', 'https://app.karvessavpn.com'],
    ['http://app.karvessavpn.com/', 'https://app.karvessavpn.com'],
    ['  https://example.org/portal/  ', 'https://example.org/portal'],
    ['http://localhost:5173/', 'http://localhost:5173'],
    ['https://karvessavpn.com/ru/', 'https://app.karvessavpn.com/ru'],
    ['', ''],
    ['   ', '   '],
  ])('%j gives %j', (base, normalized) => {
    expect(normalizeSiteUrl(base, HOSTS)).toBe(normalized);
  });

  it('replaces the public host in a text that is no URL', () => {
    expect(normalizeSiteUrl('http://karvessavpn.com:99999/x', HOSTS)).toBe('https://app.karvessavpn.com:99999/x');
  });
});

describe('resolveApiBase', () => {
  it.each([
    [undefined, LOCAL_API_BASE, true],
    ['   ', LOCAL_API_BASE, true],
    [' https://api.karvessavpn.com/v1 ', 'https://api.karvessavpn.com/v1', false],
    ['http://127.0.0.1:8080/v1', 'http://127.0.0.1:8080/v1', true],
  ])('%j gives %s', (raw, base, warns) => {
    const setting = resolveApiBase(raw);
    expect(setting.base).toBe(base);
    expect(setting.warning !== null).toBe(warns);
    if (warns) expect(setting.warning).toMatch(/^\[desktop\] .*not a production API/);
  });

  it('is http://localhost:3000/v1 when unset', () => {
    expect(LOCAL_API_BASE).toBe('http://localhost:3000/v1');
  });
});

describe('website links', () => {
  it.each([
    ['https://app.karvessavpn.com/', true],
    ['HTTP://example.test/', true],
    ['mailto:help@karvessavpn.com', true],
    ['Tel:+71234567890', true],
    ['http:relative', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['karvessa://localhost/index.html', false],
    ['/settings', false],
    ['', false],
  ])('%s is an external address: %s', (href, external) => {
    expect(isExternalAddress(href)).toBe(external);
  });

  afterEach(() => {
    removeBridge();
    document.body.innerHTML = '';
  });

  it.each([
    ['https://app.karvessavpn.com/register', '_blank', true],
    ['mailto:help@karvessavpn.com', '_blank', true],
    ['https://app.karvessavpn.com/register', null, false],
    ['/settings', '_blank', false],
  ])('%s (target %s) goes to the default browser: %s', (href, target, external) => {
    const bridge = installBridge({ 'plugin:shell|open': () => null });
    const remove = installExternalLinkHandler(document);
    document.body.innerHTML = `<a href="${href}" ${target ? `target="${target}"` : ''}><span>link</span></a>`;

    let prevented: boolean | undefined;
    const observe = (e: Event) => {
      prevented = e.defaultPrevented;
      e.preventDefault(); // jsdom cannot navigate
    };
    document.addEventListener('click', observe);
    document.querySelector('span')!.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    document.removeEventListener('click', observe);
    remove();

    expect(prevented).toBe(external);
    expect(bridge.calls).toEqual(external ? [{ cmd: 'plugin:shell|open', args: { path: href } }] : []);
  });
});
