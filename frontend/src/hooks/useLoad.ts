import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react';

export interface Load<T> {
  /** The last answer; null until the first one arrives. A failed reload keeps the former answer. */
  data: T | null;
  setData: Dispatch<SetStateAction<T | null>>;
  /** True from the start until the first answer or failure, and again during each reload. */
  loading: boolean;
  /** The failure text of the last load; the caller may set or clear it for its own failures too. */
  error: string | null;
  setError: Dispatch<SetStateAction<string | null>>;
  /** Loads again: loading true and the error cleared first; resolves when the answer is applied. */
  reload: () => Promise<void>;
}

/**
 * Loads data when the component is first shown and keeps its answer, the
 * loading mark and the failure text (`describeFailure` of the failure). Nothing
 * is applied once the component has gone away.
 */
export function useLoad<T>(load: () => Promise<T>, describeFailure: (err: unknown) => string): Load<T> {
  const [data, setData] = useState<T | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // Changes when the component goes away (and when strict mode shows it again), so that the
  // answers of a load started before are dropped.
  const shown = useRef(0);
  // The functions of the first render: a load runs what the component gave when it appeared.
  const first = useRef({ load, describeFailure });

  const reload = useCallback(async () => {
    const token = shown.current;
    const current = () => shown.current === token;
    setLoading(true);
    setError(null);
    try {
      const answer = await first.current.load();
      if (current()) setData(() => answer);
    } catch (err) {
      if (current()) setError(first.current.describeFailure(err));
    } finally {
      if (current()) setLoading(false);
    }
  }, []);

  useEffect(() => {
    shown.current += 1;
    void reload();
    return () => {
      shown.current += 1;
    };
  }, [reload]);

  return { data, setData, loading, error, setError, reload };
}
