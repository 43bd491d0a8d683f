import { act, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { describe, expect, it } from 'vitest';
import { deferred } from '../test/fakes';
import { useLoad, type Load } from './useLoad';

function Probe({ load, onState }: { load: () => Promise<string>; onState: (state: Load<string>) => void }) {
  const state = useLoad(load, (err) => `failed: ${String(err)}`);
  onState(state);
  return <p>{`${state.loading ? 'loading' : 'idle'} ${state.data ?? '-'} ${state.error ?? '-'}`}</p>;
}

function show(load: () => Promise<string>, strict = false) {
  let latest!: Load<string>;
  const probe = <Probe load={load} onState={(s) => (latest = s)} />;
  const view = render(strict ? <StrictMode>{probe}</StrictMode> : probe);
  return { ...view, state: () => latest };
}

describe('useLoad', () => {
  it('loads once when shown, and a failed reload keeps the former answer', async () => {
    const answers = [deferred<string>(), deferred<string>()];
    let calls = 0;
    const { state } = show(() => answers[calls++].promise);
    expect(screen.getByText('loading - -')).toBeTruthy();
    await act(async () => answers[0].resolve('one'));
    expect(screen.getByText('idle one -')).toBeTruthy();

    let reloading!: Promise<void>;
    act(() => {
      reloading = state().reload();
    });
    expect(screen.getByText('loading one -')).toBeTruthy();
    await act(async () => {
      answers[1].reject('down');
      await reloading;
    });
    expect(screen.getByText('idle one failed: down')).toBeTruthy();
    expect(calls).toBe(2);
  });

  it('drops the answer of a load started before the component was shown again or went away', async () => {
    const answers: ReturnType<typeof deferred<string>>[] = [];
    const { unmount } = show(() => {
      answers.push(deferred<string>());
      return answers[answers.length - 1].promise;
    }, true);
    // Strict mode shows the component twice: two loads, only the second counts.
    expect(answers).toHaveLength(2);
    await act(async () => answers[1].resolve('second'));
    await act(async () => answers[0].resolve('first'));
    expect(screen.getByText('idle second -')).toBeTruthy();
    unmount();
  });
});
