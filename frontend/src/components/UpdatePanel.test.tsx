import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, FakeChannel, installBridge, removeBridge, type FakeBridge } from '../test/fakes';
import type { DownloadEvent, UpdateInfo } from '../native';
import { useUpdateStore } from '../store/update';
import { INSTALL_UNSUPPORTED_TEXT, UpdatePanel } from './UpdatePanel';

const UPDATE: UpdateInfo = { rid: 7, currentVersion: '0.1.0', version: '0.2.0', date: null, body: null, rawJson: {} };

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installBridge({
    'plugin:updater|check': () => null,
    'plugin:updater|download_and_install': () => null,
    'plugin:process|restart': () => null,
    vpn_disconnect: () => null,
  });
});

afterEach(() => {
  removeBridge();
});

const checkButton = () => screen.getByRole('button', { name: /Проверить обновления|Проверка…/ });
const installButton = () => screen.getByRole('button', { name: /Установить|Установка…/ });

async function checkWith(answer: () => unknown) {
  bridge.handle({ 'plugin:updater|check': answer });
  const view = render(<UpdatePanel />);
  fireEvent.click(checkButton());
  await waitFor(() => expect(checkButton().textContent).toBe('Проверить обновления'));
  return view;
}

describe('check', () => {
  it('shows the heading and no notice before a check', () => {
    const { container } = render(<UpdatePanel />);
    expect(screen.getByRole('heading', { level: 3, name: 'Обновления' }).className).toBe('update-title');
    expect(container.querySelector('.update-panel p')).toBeNull();
  });

  it('shown again, starts with no check made', async () => {
    const first = await checkWith(() => UPDATE);
    first.unmount();
    // What the next panel's first frame draws, before it opens the store.
    expect(useUpdateStore.getState()).toMatchObject({ update: null, checkDone: false, phase: 'idle' });
    const { container } = render(<UpdatePanel />);
    expect(container.querySelector('.update-panel p')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Установить' })).toBeNull();
  });

  it('reads "Проверка…" and disables the button while checking, then reports an up-to-date program', async () => {
    const answer = deferred<null>();
    bridge.handle({ 'plugin:updater|check': () => answer.promise });
    render(<UpdatePanel />);
    fireEvent.click(checkButton());
    expect(checkButton().textContent).toBe('Проверка…');
    expect(checkButton()).toHaveProperty('disabled', true);

    await act(async () => answer.resolve(null));
    expect(screen.getByText('У вас актуальная версия.').className).toBe('muted');
    expect(screen.queryByRole('button', { name: 'Установить' })).toBeNull();
  });

  it('offers a newer version with the install button', async () => {
    await checkWith(() => UPDATE);
    expect(screen.getByText('Доступна версия 0.2.0').className).toBe('update-available');
    expect(installButton().className).toBe('btn btn-primary btn-sm');
    expect(screen.queryByText('У вас актуальная версия.')).toBeNull();
  });

  it('shows a failed check unchanged and keeps the update found before', async () => {
    const answers: (() => unknown)[] = [() => UPDATE, () => Promise.reject('Could not fetch a valid release JSON from the remote')];
    await checkWith(() => answers.shift()!());
    fireEvent.click(checkButton());
    expect((await screen.findByText('Could not fetch a valid release JSON from the remote')).className).toBe('vpn-error');
    expect(screen.getByText('Доступна версия 0.2.0')).toBeTruthy();
    expect(installButton()).toHaveProperty('disabled', false);
  });

  it('hides "У вас актуальная версия." while an error is shown', async () => {
    const answers: (() => unknown)[] = [() => null, () => Promise.reject('offline')];
    await checkWith(() => answers.shift()!());
    fireEvent.click(checkButton());
    await screen.findByText('offline');
    expect(screen.queryByText('У вас актуальная версия.')).toBeNull();
  });
});

describe('install', () => {
  it('disconnects, downloads with progress, then restarts', async () => {
    const download = deferred<null>();
    let channel: FakeChannel<DownloadEvent> | undefined;
    bridge.handle({
      'plugin:updater|download_and_install': (args) => {
        channel = args?.onEvent as FakeChannel<DownloadEvent>;
        return download.promise;
      },
    });
    await checkWith(() => UPDATE);
    fireEvent.click(installButton());

    expect(await screen.findByText('Загрузка обновления…')).toBeTruthy();
    expect(installButton().textContent).toBe('Установка…');
    expect(installButton()).toHaveProperty('disabled', true);
    expect(checkButton()).toHaveProperty('disabled', true);
    expect(bridge.commands().slice(-2)).toEqual(['vpn_disconnect', 'plugin:updater|download_and_install']);
    expect(bridge.calls.at(-1)?.args?.rid).toBe(7);
    expect(channel).toBeInstanceOf(FakeChannel);

    act(() => {
      channel!.onmessage({ event: 'Started', data: { contentLength: 1000 } });
      channel!.onmessage({ event: 'Progress', data: { chunkLength: 1000 } });
    });
    expect(screen.getByText('Загрузка обновления…')).toBeTruthy();
    act(() => channel!.onmessage({ event: 'Finished' }));
    expect(screen.queryByText('Загрузка обновления…')).toBeNull();
    expect(installButton()).toHaveProperty('disabled', false);

    await act(async () => download.resolve(null));
    expect(bridge.commands().at(-1)).toBe('plugin:process|restart');
  });

  it('where this build cannot install, says so beside the button, in view, and disables it; nothing is disconnected', async () => {
    const scrolled: Element[] = [];
    const jsdomOwn = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    try {
      await checkWith(() => ({ ...UPDATE, canInstall: false }));
      expect(screen.queryByRole('status')).toBeNull();
      fireEvent.click(installButton());

      const notice = await screen.findByRole('status');
      expect(notice.textContent).toBe(
        'Эта сборка проверяет и загружает обновления, но устанавливает их только в Windows.',
      );
      expect(notice.textContent).toBe(INSTALL_UNSUPPORTED_TEXT);
      // Right under the row that holds the button, and scrolled to.
      expect(installButton().closest('.update-actions')?.nextElementSibling).toBe(notice);
      expect(scrolled).toEqual([notice]);
      expect(installButton().textContent).toBe('Установить');
      expect(installButton()).toHaveProperty('disabled', true);
      expect(checkButton()).toHaveProperty('disabled', false);
      expect(bridge.commands()).toEqual(['plugin:updater|check']);
      expect(screen.getByText('Доступна версия 0.2.0')).toBeTruthy();

      // A new check finds the same update: still explained, still not installable.
      fireEvent.click(checkButton());
      await waitFor(() => expect(checkButton().textContent).toBe('Проверить обновления'));
      expect(screen.getByRole('status')).toBe(notice);
      expect(installButton()).toHaveProperty('disabled', true);
    } finally {
      Element.prototype.scrollIntoView = jsdomOwn;
    }
  });

  it('goes on when the disconnect fails', async () => {
    bridge.handle({ vpn_disconnect: () => Promise.reject('not running') });
    await checkWith(() => UPDATE);
    fireEvent.click(installButton());
    await waitFor(() => expect(bridge.commands()).toContain('plugin:process|restart'));
    expect(screen.queryByText('not running')).toBeNull();
  });

  it.each([
    ['the download', 'plugin:updater|download_and_install', 'The signature was created with a different key than the one provided'],
    ['the restart', 'plugin:process|restart', 'restart refused'],
  ])('shows a failure of %s unchanged and enables both buttons again', async (_case, cmd, text) => {
    bridge.handle({ [cmd]: () => Promise.reject(text) });
    await checkWith(() => UPDATE);
    fireEvent.click(installButton());
    expect((await screen.findByText(text)).className).toBe('vpn-error');
    expect(bridge.commands()).toContain('vpn_disconnect');
    expect(installButton().textContent).toBe('Установить');
    expect(installButton()).toHaveProperty('disabled', false);
    expect(checkButton()).toHaveProperty('disabled', false);
  });
});
